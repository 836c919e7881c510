// A Posnet printer simulator as a process of its own, for the end-to-end tests: it listens on a
// pseudo-terminal, prints "pty <path>" once the port can be opened, then "command <name>" for
// every command it takes and "printed <number>" for every receipt it prints. A line "sync" on its
// standard input is answered with "synced" once every command taken and receipt printed before
// the line was read has been told: what a test counts after that answer is complete.
//   printer_sim_server [--late <command> <milliseconds>]   answers that command that much later
// Ends on SIGTERM or SIGINT, and when its standard input is a pipe that closes (the test ended or
// died).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/printers/posnet_sim.h"

using namespace orlenta::test;

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    PosnetSim sim(SimTransport::Pty, nullptr);
    for (int i = 1; i < argc; i += 3) {
        if (std::string(argv[i]) != "--late" || i + 2 >= argc) {
            std::fprintf(stderr, "usage: printer_sim_server [--late <command> <milliseconds>]\n");
            return 2;
        }
        SimFault late = SimFault::late(argv[i + 1], std::chrono::milliseconds(std::stoi(argv[i + 2])));
        late.times = -1;
        sim.add_fault(late);
    }
    std::printf("pty %s\n", sim.pty_path().c_str());
    std::fflush(stdout);

    // Syncs asked for so far; the reporter answers each once it has told what came before it.
    static std::atomic<unsigned> syncs{0};
    struct stat st{};
    if (::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        std::thread([] {
            char buf[256];
            std::string line;
            for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] != '\n') {
                        if (line.size() < 64) line += buf[i];
                        continue;
                    }
                    if (line == "sync") ++syncs;
                    line.clear();
                }
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    std::thread([&sim] {
        std::size_t reported = 0;
        std::size_t commands = 0;
        unsigned answered = 0;
        for (;;) {
            // Read before the simulator's state: whatever it did before the request is told below.
            const unsigned asked = syncs.load();
            const auto names = sim.command_names();
            for (; commands < names.size(); ++commands) std::printf("command %s\n", names[commands].c_str());
            const auto printed = sim.printed();
            for (; reported < printed.size(); ++reported) std::printf("printed %s\n", printed[reported].number.c_str());
            for (; answered < asked; ++answered) std::printf("synced\n");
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
