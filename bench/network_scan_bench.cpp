// The network printer scan against a /24 of loopback addresses, run by hand:
//   build/network_scan_bench [runs]   (target network_scan_bench; default 5 runs)
// 254 candidates on 127.77.0.0/24: four Elzab printers (simulators), two hosts with the port
// closed, and 248 hosts that are not there (their connection attempts time out), as on a clinic's
// network. A second network puts eight devices among them that accept and never answer. Every
// scan uses the real limits (8 s budget, 300 ms connect, 1 s for the answer, 64 workers).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commands/scan_network.h"
#include "fiscal/network/network_scan.h"
#include "fiscal/worker/fiscal_state.h"
#include "support/printers/loopback_network.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

constexpr double kGoalSeconds = 1.5;

std::vector<PeerAt> network(unsigned silent) {
    std::vector<PeerAt> peers;
    for (unsigned d = 1; d <= 254; ++d) {
        Peer p = Peer::Absent;
        if (d == 20 || d == 77 || d == 150 || d == 240) p = Peer::Printer;
        else if (d == 5 || d == 6) p = Peer::Closed;
        else if (d % 31 == 0 && silent > 0) {
            p = Peer::Silent;
            --silent;
        }
        peers.push_back({loopback_address(77, 0, d), p});
    }
    return peers;
}

bool run(const char* what, unsigned silent, int runs) {
    const auto peers = network(silent);
    LoopbackNetwork net(peers);
    std::vector<std::uint32_t> candidates;
    for (const auto& p : peers) candidates.push_back(p.address);
    std::vector<double> seconds;
    std::size_t found = 0;
    bool partial = false;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = scan_network_task(net.port(), [&] { return candidates; });
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!r) {
            std::printf("%s: scan failed: %s\n", what, r.error().c_str());
            return false;
        }
        found = r->found.size();
        partial = partial || r->partial;
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("%s: 254 candidates, %zu printers found, partial=%s, runs=%d, min %.3f s, median %.3f s, max %.3f s "
                "(goal %.1f s, budget 8 s)\n",
                what, found, partial ? "true" : "false", runs, seconds.front(), median, seconds.back(), kGoalSeconds);
    return found == 4 && !partial;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    reset_fiscal_state();
    bool ok = run("absent hosts", 0, runs);
    ok = run("absent hosts and 8 silent devices", 8, runs) && ok;
    return ok ? 0 : 1;
}
