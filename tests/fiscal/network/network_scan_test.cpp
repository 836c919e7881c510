/*
 * Checks which IPv4 addresses a network scan would try for a given list of adapters. Addresses are
 * plain 32-bit numbers with the first octet highest, so a range can be counted through. The table
 * test compares the whole result, order included, while the last test takes this computer's real
 * adapters and checks only that the addresses are private.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fiscal/network/network_scan.h"

using namespace orlenta;

namespace {

// ip(10, 1, 2, 3) gives 0x0A010203. Octets are not masked, so one above 255 would spill into its
// neighbour.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// The flags make an adapter that is up, not point-to-point and IPv4; the cases then change one of
// them.
AdapterAddress v4(std::string name, std::uint32_t address, unsigned prefix) {
    return AdapterAddress{std::move(name), true, false, true, address, prefix};
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t> without = {}) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t a = first; a <= last; ++a)
        if (std::ranges::find(without, a) == without.end()) out.push_back(a);
    return out;
}

}  // namespace

TEST(ScanCandidates, ComeFromThePrivateNetworksOfRealAdaptersOnly) {
    AdapterAddress down = v4("Ethernet", ip(192, 168, 1, 10), 24);
    down.up = false;
    AdapterAddress ppp = v4("Ethernet 2", ip(192, 168, 1, 10), 24);
    ppp.point_to_point = true;
    const AdapterAddress ipv6{"Ethernet", true, false, false, 0, 64};
    struct Case {
        const char* what;
        std::vector<AdapterAddress> adapters;
        std::vector<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"a /24 without its own address", {v4("Ethernet", ip(192, 168, 1, 10), 24)},
         range(ip(192, 168, 1, 1), ip(192, 168, 1, 254), {ip(192, 168, 1, 10)})},
        {"a /8 cut to the /24 around the address", {v4("eth0", ip(10, 1, 2, 3), 8)},
         range(ip(10, 1, 2, 1), ip(10, 1, 2, 254), {ip(10, 1, 2, 3)})},
        {"a /30", {v4("Wi-Fi", ip(192, 168, 1, 5), 30)}, {ip(192, 168, 1, 6)}},
        {"a /25 keeps its own half", {v4("wlan0", ip(172, 16, 0, 200), 25)},
         range(ip(172, 16, 0, 129), ip(172, 16, 0, 254), {ip(172, 16, 0, 200)})},
        {"the upper end of 172.16.0.0/12", {v4("Ethernet", ip(172, 31, 255, 1), 30)}, {ip(172, 31, 255, 2)}},
        {"/31 and /32", {v4("Ethernet", ip(10, 0, 0, 1), 31), v4("Ethernet", ip(10, 0, 0, 9), 32)}, {}},
        {"public, link-local and next to private",
         {v4("Ethernet", ip(8, 8, 8, 8), 24), v4("Ethernet", ip(169, 254, 3, 4), 16),
          v4("Ethernet", ip(172, 32, 0, 1), 24), v4("Ethernet", ip(192, 169, 0, 1), 24),
          v4("lo", ip(127, 0, 0, 1), 8)},
         {}},
        {"down, point-to-point and IPv6", {down, ppp, ipv6}, {}},
        {"virtual adapters",
         {v4("vEthernet (Default Switch)", ip(172, 20, 0, 1), 28), v4("VirtualBox Host-Only Network", ip(192, 168, 56, 1), 24),
          v4("Tailscale", ip(10, 0, 0, 1), 24), v4("wg0", ip(10, 0, 1, 1), 24), v4("Docker", ip(10, 0, 2, 1), 24),
          v4("docker0", ip(172, 17, 0, 1), 16), v4("br-1a2b", ip(172, 18, 0, 1), 16), v4("virbr0", ip(192, 168, 122, 1), 24),
          v4("VPN Client", ip(10, 8, 0, 2), 24), v4("Local Area Connection* 2 (Loopback)", ip(10, 9, 0, 2), 24)},
         {}},
        {"two adapters in one network: every address once, neither own address",
         {v4("Ethernet", ip(192, 168, 1, 10), 24), v4("Wi-Fi", ip(192, 168, 1, 20), 24)},
         range(ip(192, 168, 1, 1), ip(192, 168, 1, 254), {ip(192, 168, 1, 10), ip(192, 168, 1, 20)})},
        {"the address of a virtual adapter is still this computer's own",
         {v4("Ethernet", ip(192, 168, 1, 10), 30), v4("docker0", ip(192, 168, 1, 9), 30)}, {}},
        {"adapters in list order", {v4("Wi-Fi", ip(10, 0, 0, 1), 30), v4("Ethernet", ip(10, 0, 0, 5), 30)},
         {ip(10, 0, 0, 2), ip(10, 0, 0, 6)}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_candidates(c.adapters), c.expected) << c.what;
}

TEST(ScanCandidates, OfThisComputerAreAllPrivate) {
    // Only listed, never probed: a test sends nothing beyond loopback.
    for (std::uint32_t a : local_scan_candidates()) {
        const bool is_private = a >> 24 == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
        EXPECT_TRUE(is_private) << ipv4_text(a);
    }
}
