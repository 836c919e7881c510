/*
 * Refuses a printer search that cannot run now or has no usable port, then probes the candidate
 * addresses. Candidates are gathered only after the port checks pass.
 */
#include "commands/scan_network.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "fiscal/worker/fiscal_config.h"
#include "fiscal/worker/fiscal_state.h"
#include "util/text.h"

namespace orlenta {

Result<NetworkScanResult> scan_network_task(std::uint16_t port, const CandidateSource& candidates,
                                            const ScanLimits& limits) {
    if (UPDATE_IN_PROGRESS().load()) return fail(UPDATE_IN_PROGRESS_TEXT);
    // A busy printer gives an immediate refusal instead of a wait; the lock is released on return,
    // after probe_candidates has finished.
    std::unique_lock<std::mutex> lock(PRINTER_LOCK(), std::try_to_lock);
    if (!lock.owns_lock()) return fail(std::string(SCAN_PRINTER_BUSY_TEXT));
    if (port == 0) return fail(std::string(SCAN_NO_PORT_TEXT));
    if (std::ranges::find(REFUSED_TCP_PORTS, port) != REFUSED_TCP_PORTS.end())
        return fail(fill_placeholder(SCAN_REFUSED_PORT_TEXT, std::to_string(port)));
    auto chosen = candidates();
    if (chosen.empty()) return fail(std::string(SCAN_NO_NETWORK_TEXT));
    return probe_candidates(port, std::move(chosen), limits);
}

}  // namespace orlenta
