// A Posnet printer simulator as a process of its own, for the end-to-end tests: it listens on a
// pseudo-terminal, prints "pty <path>" once the port can be opened, then "printed <number>" for
// every receipt it prints. Ends on SIGTERM or SIGINT, and when its standard input is a pipe that
// closes (the test ended or died).
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/printers/posnet_sim.h"

using namespace orlenta::test;

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    PosnetSim sim(SimTransport::Pty, nullptr);
    std::printf("pty %s\n", sim.pty_path().c_str());
    std::fflush(stdout);

    struct stat st{};
    if (::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        std::thread([] {
            char buf[256];
            while (::read(0, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    std::thread([&sim] {
        std::size_t reported = 0;
        for (;;) {
            const auto printed = sim.printed();
            for (; reported < printed.size(); ++reported) std::printf("printed %s\n", printed[reported].number.c_str());
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
    int sig = 0;
    sigwait(&stop, &sig);
    for (const auto& e : sim.errors()) std::fprintf(stderr, "simulator: %s\n", e.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
