/*
 * The constructor opens a loopback listener and starts a thread that accepts connections and parks
 * them unread in held_. stop() wakes that thread through a pipe and joins it before closing any
 * descriptor, so poll never waits on a closed one.
 */
#include "support/silent_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orlenta::test {

SilentServer::SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    // The port was left 0 in the bind, so the kernel picked a free one; it is read back here.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mu_);
            held_.push_back(c);
        }
    });
}

void SilentServer::stop() {
    // A second call, such as the destructor's after an explicit stop(), ends here and closes
    // nothing twice.
    if (!thread_.joinable()) return;
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : held_) {
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    }
    held_.clear();
    for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
}

SilentServer::~SilentServer() { stop(); }

}  // namespace orlenta::test
