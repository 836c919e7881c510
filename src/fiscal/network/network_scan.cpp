/*
 * Chooses the local addresses worth trying, probes them with a pool of threads and turns the hits
 * into a sorted, JSON-ready result. The workers share one ScanState: an atomic index hands out
 * candidates, an atomic counter records finished probes, and the hits and the first failure sit
 * behind locks. That state lives on the stack of probe_candidates, so every started thread must be
 * joined before the function returns or throws.
 */
#include "fiscal/network/network_scan.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "fiscal/network/private_network.h"
#include "util/text.h"
#include "util/threads.h"

namespace orlenta {

namespace {

// The name is lowered first because both tables are in lower case. Prefixes count only at the
// start, words anywhere: "Office VPN 2" is caught by "vpn".
bool is_virtual_adapter(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (auto prefix : VIRTUAL_ADAPTER_PREFIXES)
        if (lower.starts_with(prefix)) return true;
    for (auto word : VIRTUAL_ADAPTER_WORDS)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Networks wider than this are scanned only around the adapter's own address: a /8 would take
// hours and flood the clinic's network.
constexpr unsigned kNarrowestScannedPrefix = 24;
// A /30 still has two hosts between its network and broadcast addresses; a /31 or /32 has none by
// that reckoning.
constexpr unsigned kWidestScannedPrefix = 30;

}  // namespace

std::vector<std::uint32_t> scan_candidates(const std::vector<AdapterAddress>& adapters) {
    // Own addresses are gathered from all kept adapters, virtual ones too, before any candidate is
    // chosen, so that no later adapter's address slips in. The pointers refer to the caller's
    // vector and live only for this call.
    std::vector<const AdapterAddress*> kept;
    std::unordered_set<std::uint32_t> own;
    for (const auto& a : adapters) {
        if (!a.up || !a.ipv4 || a.point_to_point) continue;
        kept.push_back(&a);
        own.insert(a.address);
    }
    std::vector<std::uint32_t> candidates;
    std::unordered_set<std::uint32_t> taken;
    for (const AdapterAddress* a : kept) {
        const bool private_address =
            is_private_ipv4(static_cast<int>(a->address >> 24), static_cast<int>((a->address >> 16) & 0xFF));
        if (!private_address || is_virtual_adapter(a->name)) continue;
        if (a->prefix_length > kWidestScannedPrefix) continue;
        const unsigned prefix = std::max(a->prefix_length, kNarrowestScannedPrefix);
        // The prefix is 24 to 30 here, so the shift is 2 to 8 bits; a shift by the full 32 would
        // be undefined.
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
        const std::uint32_t network = a->address & mask;
        const std::uint32_t broadcast = network | ~mask;
        for (std::uint32_t host = network + 1; host < broadcast; ++host) {
            // The insert fails for an address already taken from another adapter on the same
            // network.
            if (own.contains(host) || !taken.insert(host).second) continue;
            candidates.push_back(host);
        }
    }
    return candidates;
}

std::vector<std::uint32_t> local_scan_candidates() {
    auto adapters = list_adapter_addresses();
    return adapters ? scan_candidates(*adapters) : std::vector<std::uint32_t>{};
}

void network_scan_worker(ScanState& state) {
    for (;;) {
        if (state.limits.clock->now() - state.start >= state.limits.budget) return;
        // Each index goes to one worker. To stop the scan, next is set to half the largest value:
        // far past the end, yet with room for further increments that must not wrap round to a
        // valid index.
        const std::size_t i = state.next.fetch_add(1);
        if (i >= state.candidates.size()) return;
        const std::uint32_t address = state.candidates[i];
        if (probe_elzab_printer(address, state.port, state.limits)) {
            Guarded<std::vector<std::uint32_t>>::Lock lock(state.found);
            if (!lock.broken()) lock.state().push_back(address);
        }
        // Counted whether or not a printer answered; the partial flag rests on this number.
        state.probed.fetch_add(1);
    }
}

NetworkScanResult probe_candidates(std::uint16_t port, std::vector<std::uint32_t> candidates, const ScanLimits& limits) {
    ScanState state;
    state.candidates = std::move(candidates);
    state.port = port;
    state.limits = limits;
    const std::size_t count = state.candidates.size();
    // A max_workers of 0 still gives one worker, and no candidates give no threads at all.
    const std::size_t workers = std::min(count, std::max<std::size_t>(limits.max_workers, 1));

    std::vector<JoinedThread> threads;
    threads.reserve(workers);
    auto join_all = [&] {
        for (auto& t : threads) t.join();
    };
    // Set before the first thread starts, because the workers read it without a lock.
    state.start = limits.clock->now();
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back("scan-probe", [&state] {
                try {
                    network_scan_worker(state);
                } catch (...) {
                    Guarded<std::exception_ptr>::Lock lock(state.failure);
                    // Only the first failure is kept; later ones are dropped.
                    if (!lock.state()) lock.state() = std::current_exception();
                    // The others take nothing more: the scan fails as soon as they are back.
                    state.next.store(std::numeric_limits<std::size_t>::max() / 2);
                }
            });
        }
    } catch (...) {
        // A thread that cannot be started fails the scan, but only once the started ones have
        // ended: they use this frame's state.
        state.next.store(std::numeric_limits<std::size_t>::max() / 2);
        join_all();
        throw;
    }
    join_all();
    {
        // Rethrown only after the join, when no thread uses state any more.
        Guarded<std::exception_ptr>::Lock lock(state.failure);
        if (lock.state()) std::rethrow_exception(lock.state());
    }

    std::vector<std::uint32_t> found;
    {
        Guarded<std::vector<std::uint32_t>>::Lock lock(state.found);
        if (!lock.broken()) found = lock.state();
    }
    std::sort(found.begin(), found.end());
    NetworkScanResult result;
    for (std::uint32_t a : found) result.found.push_back({ipv4_text(a), port, std::string(FOUND_PRINTER_LABEL)});
    result.partial = state.probed.load() < count;
    return result;
}

std::string ipv4_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

nlohmann::ordered_json network_scan_result_json(const NetworkScanResult& r) {
    nlohmann::ordered_json j;
    // Created even when nothing was found, so that the reader gets an empty array and not null.
    j["found"] = nlohmann::ordered_json::array();
    for (const auto& p : r.found) {
        nlohmann::ordered_json f;
        f["host"] = p.host;
        f["port"] = p.port;
        f["label"] = p.label;
        j["found"].push_back(std::move(f));
    }
    j["partial"] = r.partial;
    return j;
}

}  // namespace orlenta
