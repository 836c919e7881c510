#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "fiscal/worker/fiscal_config.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/network/network_scan.h"
#include "lib/dispatch.h"
#include "support/held_elsewhere.h"
#include "support/printers/loopback_network.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

AdapterAddress v4(std::string name, std::uint32_t address, unsigned prefix) {
    return AdapterAddress{std::move(name), true, false, true, address, prefix};
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t> without = {}) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t a = first; a <= last; ++a)
        if (std::ranges::find(without, a) == without.end()) out.push_back(a);
    return out;
}

bool printer_lock_free() {
    if (!PRINTER_LOCK().try_lock()) return false;
    PRINTER_LOCK().unlock();
    return true;
}

// Short waits: the loopback peers answer at once or never.
ScanLimits quick() {
    ScanLimits l;
    l.answer_wait = 300ms;
    return l;
}

class NetworkScan : public ::testing::Test {
protected:
    void SetUp() override { reset_fiscal_state(); }
    void TearDown() override {
        EXPECT_TRUE(printer_lock_free()) << "the scan left the printer lock held";
        reset_fiscal_state();
    }
};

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

TEST_F(NetworkScan, GuardsAnswerInTheirOrderBeforeAnyAddressIsChosen) {
    int asked = 0;
    const CandidateSource counting = [&] {
        ++asked;
        return std::vector<std::uint32_t>{};
    };
    auto text = [&](std::uint16_t port) {
        auto r = scan_network_task(port, counting, quick());
        return r ? std::string("answered") : r.error();
    };
    const std::string no_port =
        "Wpisz port TCP odczytany z menu drukarki (2 USTAWIENIA > 1 PARAMETRY TRANSMISJI > 2 USTAWIENIA USŁUG > PORT "
        "TCP), potem szukaj.";
    EXPECT_EQ(text(0), no_port);
    EXPECT_EQ(text(9100),
              "Na porcie 9100 pracują zwykle drukarki biurowe albo inne usługi, więc na nim nie szukamy. Sprawdź port w "
              "menu drukarki fiskalnej.");
    for (std::uint16_t port : REFUSED_TCP_PORTS)
        EXPECT_NE(text(port).find("Na porcie " + std::to_string(port) + " "), std::string::npos) << port;
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(text(6001), "Ten komputer nie jest podłączony do sieci lokalnej, w której można szukać drukarki.");
    EXPECT_EQ(asked, 1);

    {
        // The printer lock is tried before the port is looked at.
        HeldElsewhere held(PRINTER_LOCK());
        EXPECT_EQ(text(0), "Drukarka drukuje, spróbuj za chwilę.");
        UPDATE_IN_PROGRESS() = true;
        EXPECT_EQ(text(6001), "Trwa aktualizacja integratora. Spróbuj za chwilę.");
    }
    EXPECT_EQ(text(0), "Trwa aktualizacja integratora. Spróbuj za chwilę.");
    EXPECT_EQ(asked, 1);
}

TEST_F(NetworkScan, ListsOnlyWhatAcknowledgesInAddressOrder) {
    const std::uint32_t p20 = loopback_address(91, 0, 20), p100 = loopback_address(91, 0, 100),
                        p3 = loopback_address(91, 0, 3);
    LoopbackNetwork net({{p100, Peer::Printer},
                         {loopback_address(91, 0, 11), Peer::Refusing},
                         {loopback_address(91, 0, 12), Peer::Garbage},
                         {loopback_address(91, 0, 13), Peer::HangsUp},
                         {loopback_address(91, 0, 14), Peer::Silent},
                         {loopback_address(91, 0, 15), Peer::Absent},
                         {loopback_address(91, 0, 16), Peer::Closed},
                         {p20, Peer::Printer},
                         {p3, Peer::Printer}});
    std::vector<std::uint32_t> candidates = range(loopback_address(91, 0, 10), loopback_address(91, 0, 16));
    for (std::uint32_t a : {p100, p20, p3}) candidates.push_back(a);

    auto r = scan_network_task(net.port(), [&] { return candidates; }, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->partial);
    EXPECT_EQ(network_scan_result_json(*r).dump(),
              R"({"found":[)"
              R"({"host":"127.91.0.3","port":)" + std::to_string(net.port()) + R"(,"label":"Elzab, protokół ELZAB"},)"
              R"({"host":"127.91.0.20","port":)" + std::to_string(net.port()) + R"(,"label":"Elzab, protokół ELZAB"},)"
              R"({"host":"127.91.0.100","port":)" + std::to_string(net.port()) + R"(,"label":"Elzab, protokół ELZAB"}],)"
              R"("partial":false})");
    // Each device was asked once, with ESC T alone.
    for (std::uint32_t a : {p3, p20, p100, loopback_address(91, 0, 11), loopback_address(91, 0, 14)})
        EXPECT_EQ(net.commands(a), std::vector<std::string>{"T"}) << ipv4_text(a);
}

TEST_F(NetworkScan, StartsNoProbeAfterTheBudgetAndSaysSo) {
    std::vector<PeerAt> peers{{loopback_address(92, 0, 1), Peer::Printer}};
    for (unsigned d = 2; d <= 6; ++d) peers.push_back({loopback_address(92, 0, d), Peer::Silent});
    LoopbackNetwork net(peers);
    std::vector<std::uint32_t> candidates;
    for (const auto& p : peers) candidates.push_back(p.address);

    ScanLimits limits = quick();
    limits.max_workers = 2;
    limits.budget = 100ms;  // over before the first silent probe ends
    auto r = scan_network_task(net.port(), [&] { return candidates; }, limits);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->partial);
    ASSERT_EQ(r->found.size(), 1u);
    EXPECT_EQ(r->found[0].host, "127.92.0.1");
    // Two workers took the printer and one silent device; the printer's worker took the next
    // silent one before the budget ran out; no one started a probe afterwards.
    int asked = 0;
    for (const auto& p : peers) asked += static_cast<int>(net.commands(p.address).size());
    EXPECT_EQ(asked, 3);
}

TEST_F(NetworkScan, AScanThatBreaksOffReleasesThePrinterLock) {
    const CandidateSource broken = []() -> std::vector<std::uint32_t> { throw std::runtime_error("boom"); };
    auto answer = run_job(SEARCH_ABORTED, [&]() -> Result<nlohmann::ordered_json> {
        auto r = scan_network_task(6001, broken, quick());
        if (!r) return fail(r.error());
        return network_scan_result_json(*r);
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Wyszukiwanie przerwane: job panicked: boom");
}
