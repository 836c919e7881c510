#pragma once
// Looking for an Elzab printer on the local network: every address of this computer's private
// IPv4 networks is tried on the printer's TCP port, and those that acknowledge the ELZAB status
// request ESC T are reported.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/guarded.h"
#include "util/result.h"

namespace orlenta {

// One unicast address of a network adapter, as the system lists them.
struct AdapterAddress {
    std::string name;
    bool up = false;
    bool point_to_point = false;
    bool ipv4 = false;
    std::uint32_t address = 0;  // IPv4 in host byte order; 0 for IPv6
    unsigned prefix_length = 0;
};

struct FoundPrinter {
    std::string host;
    std::uint16_t port = 0;
    std::string label;
};

struct NetworkScanResult {
    std::vector<FoundPrinter> found;  // ascending by address, then port
    bool partial = false;             // some candidates were never probed within the budget
};

inline constexpr std::string_view FOUND_PRINTER_LABEL = "Elzab, protokół ELZAB";

// Adapters of tunnels, containers and virtual machines: a printer at the counter is never there.
inline constexpr std::array<std::string_view, 16> VIRTUAL_ADAPTER_PREFIXES{
    "utun", "tun", "tap", "wg", "ppp", "ipsec", "docker", "br-", "veth", "vmnet", "vboxnet", "bridge", "awdl", "llw", "zt",
    "virbr"};
inline constexpr std::array<std::string_view, 10> VIRTUAL_ADAPTER_WORDS{
    "virtual", "vpn", "vethernet", "hyper-v", "vmware", "virtualbox", "wireguard", "tailscale", "zerotier", "loopback"};

// The limits of one scan; tests shorten them.
struct ScanLimits {
    std::chrono::milliseconds budget{8000};  // no probe starts later than this after the start
    std::chrono::milliseconds connect_timeout{300};
    std::chrono::milliseconds answer_wait{1000};  // for the answer byte, from the end of the write
    std::size_t max_workers = 64;
    // The clock of the budget and of the probes' links.
    Clock* clock = &system_clock();
};

// The shared state of one scan, lent by the scanning job to its workers.
struct ScanState {
    MonoTime start;
    std::vector<std::uint32_t> candidates;  // read-only while the workers run
    std::uint16_t port = 0;
    ScanLimits limits;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> probed{0};
    Guarded<std::vector<std::uint32_t>> found;  // addresses that answered
    // The failure of a worker that broke off; the scan fails with it once all have ended.
    Guarded<std::exception_ptr> failure;
};

// The adapters' addresses, or nothing when the system cannot list them.
std::optional<std::vector<AdapterAddress>> list_adapter_addresses();

// The addresses worth probing, in order: every host of each usable adapter's private network
// (cut to the /24 around the adapter's address when wider), without this computer's own
// addresses and without repeats.
std::vector<std::uint32_t> scan_candidates(const std::vector<AdapterAddress>& adapters);

// The candidates of this computer's adapters; none when they cannot be listed.
std::vector<std::uint32_t> local_scan_candidates();

// Whether the address answers ESC T on the port with ACK; every failure means no.
bool probe_elzab_printer(std::uint32_t address, std::uint16_t port, const ScanLimits& limits);

// The body of one worker thread: takes candidates until none are left or the budget is spent.
void network_scan_worker(ScanState& state);

// The probing alone, for candidates already chosen and with the printer lock already held.
NetworkScanResult probe_candidates(std::uint16_t port, std::vector<std::uint32_t> candidates, const ScanLimits& limits);

std::string ipv4_text(std::uint32_t address);
nlohmann::ordered_json network_scan_result_json(const NetworkScanResult& r);

}  // namespace orlenta
