/*
 * Runs the network scan for fiscal printers against loopback peers and checks whom it asks, what
 * it lists and when it stops. A scan gets a port, a source of candidate addresses and its limits;
 * it passes its guards first, then calls the source, and shares the probes among workers. The
 * printer lock and the update flag belong to the whole process, so the fixture resets the fiscal
 * state around each test and checks that the lock was released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "commands/scan_network.h"
#include "fiscal/worker/fiscal_config.h"
#include "fiscal/worker/fiscal_state.h"
#include "lib/dispatch.h"
#include "support/eventually.h"
#include "support/held_elsewhere.h"
#include "support/printers/loopback_network.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// Both ends are included, and addresses in without are skipped. The loop ends only once a passes
// last, so last has to stay below the largest 32-bit value.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t> without = {}) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t a = first; a <= last; ++a)
        if (std::ranges::find(without, a) == without.end()) out.push_back(a);
    return out;
}

// Gives the lock back at once, so that asking does not change the state being checked.
bool printer_lock_free() {
    if (!PRINTER_LOCK().try_lock()) return false;
    PRINTER_LOCK().unlock();
    return true;
}

// Short waits: the loopback peers answer at once or never.
ScanLimits quick() {
    ScanLimits l;
    // The other limits keep the defaults of ScanLimits.
    l.answer_wait = 300ms;
    return l;
}

class NetworkScan : public ::testing::Test {
protected:
    void SetUp() override { reset_fiscal_state(); }
    // The lock is checked before the reset, so the check sees the state as the scan left it.
    void TearDown() override {
        EXPECT_TRUE(printer_lock_free()) << "the scan left the printer lock held";
        reset_fiscal_state();
    }
};

}  // namespace

TEST_F(NetworkScan, GuardsAnswerInTheirOrderBeforeAnyAddressIsChosen) {
    int asked = 0;
    // Returns no addresses, so a call that passes the guards ends with the "not connected" text
    // and probes nothing.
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
    // None of the refused ports got as far as asking for addresses.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(text(6001), "Ten komputer nie jest podłączony do sieci lokalnej, w której można szukać drukarki.");
    EXPECT_EQ(asked, 1);

    {
        // The printer lock is tried before the port is looked at.
        HeldElsewhere held(PRINTER_LOCK());
        EXPECT_EQ(text(0), "Drukarka drukuje, spróbuj za chwilę.");
        // With the lock still held, the update text now replaces the busy text. The guards
        // therefore run in this order: update, lock, port, and only then the candidates.
        UPDATE_IN_PROGRESS() = true;
        EXPECT_EQ(text(6001), "Trwa aktualizacja integratora. Spróbuj za chwilę.");
    }
    // The lock is free again, and the update still comes before the complaint about port 0.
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
    // Seven addresses, .10 to .16, none of them a printer; .10 is not even set up as a peer.
    std::vector<std::uint32_t> candidates = range(loopback_address(91, 0, 10), loopback_address(91, 0, 16));
    // Appended as .100, .20, .3 but expected as .3, .20, .100. The order is numeric: sorted as
    // text, .100 would come first.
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
    // The printer is the first candidate, so it is probed before the budget can run out.
    std::vector<PeerAt> peers{{loopback_address(92, 0, 1), Peer::Printer}};
    for (unsigned d = 2; d <= 6; ++d) peers.push_back({loopback_address(92, 0, d), Peer::Silent});
    LoopbackNetwork net(peers);
    std::vector<std::uint32_t> candidates;
    for (const auto& p : peers) candidates.push_back(p.address);

    // The printer answers at once; a silent device holds its worker for the whole answer wait. The
    // budget is over before the first silent probe ends, and long enough for the printer's probe
    // on however busy a machine.
    ScanLimits limits = quick();
    // With two workers the count is predictable: .1 and .2 start together, .3 follows once .1 has
    // answered, and .4 to .6 are never reached.
    limits.max_workers = 2;
    limits.answer_wait = std::chrono::duration_cast<std::chrono::milliseconds>(test::scaled(6000ms));
    limits.budget = std::chrono::duration_cast<std::chrono::milliseconds>(test::scaled(3000ms));
    auto r = scan_network_task(net.port(), [&] { return candidates; }, limits);
    ASSERT_TRUE(r) << r.error();
    // Running out of budget is no error: the result keeps what was found and is marked as partial.
    EXPECT_TRUE(r->partial);
    ASSERT_EQ(r->found.size(), 1u);
    EXPECT_EQ(r->found[0].host, "127.92.0.1");
    // Two workers took the printer and one silent device; the printer's worker took the next
    // silent one before the budget ran out; no one started a probe afterwards.
    int asked = 0;
    // Silent peers record the command they received as well, so the sum counts the probes that
    // were started.
    for (const auto& p : peers) asked += static_cast<int>(net.commands(p.address).size());
    EXPECT_EQ(asked, 3);
}

TEST_F(NetworkScan, AScanThatBreaksOffReleasesThePrinterLock) {
    // The source is called while the scan holds the printer lock, so the exception has to unwind
    // through it; TearDown then checks that the lock is free.
    const CandidateSource broken = []() -> std::vector<std::uint32_t> { throw std::runtime_error("boom"); };
    // run_job turns the exception into an error that begins with the text for an aborted search.
    auto answer = run_job(SEARCH_ABORTED, [&]() -> Result<nlohmann::ordered_json> {
        // Port 6001 passes the port guards, otherwise the source would not be called.
        auto r = scan_network_task(6001, broken, quick());
        if (!r) return fail(r.error());
        return network_scan_result_json(*r);
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Wyszukiwanie przerwane: job panicked: boom");
}
