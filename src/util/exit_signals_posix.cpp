// The exit signals on POSIX: sigaction and a self-pipe.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/exit_signals.h"

namespace orlenta {

namespace {

constexpr int EXIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// -1 until the pipe exists. Atomic because the handler, which cannot take a mutex, reads it on
// whichever thread the signal interrupts.
std::atomic<int> WRITE_FD{-1};
int READ_FD = -1;
std::mutex INSTALL_MU;

void on_exit_signal(int) {
    // The write may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    const int fd = WRITE_FD.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already says that a signal is waiting.
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void set_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : EXIT_SIGNALS) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

Result<int> install_exit_signal_handlers() {
    std::lock_guard lock(INSTALL_MU);
    if (READ_FD >= 0) return READ_FD;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    READ_FD = fds[0];
    // Stored before the handlers are set, so that the first signal already finds the pipe.
    WRITE_FD.store(fds[1]);
    set_handlers();
    return READ_FD;
}

void reinstate_exit_signal_handlers() {
    if (WRITE_FD.load() < 0) return;
    set_handlers();
}

bool take_exit_signals(int read_fd) {
    bool any = false;
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n > 0) {
            // Goes on until the pipe is empty, which a non-blocking descriptor reports as an
            // error: with 70 bytes waiting, the reads give 64, then 6, then EAGAIN, and the answer
            // is true.
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

}  // namespace orlenta
