// What the print soak reads off a printer simulator and judges the program by: how long each answer
// waited when answers keep their order, the answer a fault made or lost, and a printer swapped for
// another that counts from a last receipt of its own.
#include <gtest/gtest.h>

#include <optional>

#include "fiscal/drivers/posnet.h"
#include "support/eventually.h"
#include "support/printers/posnet_sim.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// The names of the reply frames that come on the link until `count` have come, or none more in
// the read limit.
std::vector<std::string> replies(PrinterLink& link, std::size_t count = 1) {
    std::vector<std::string> names;
    std::string bytes;
    while (names.size() < count) {
        const auto more = read_until(link, '\x03');
        if (!more) break;
        bytes += *more;
        for (auto f = posnet_read_frame(bytes); f; f = posnet_read_frame(bytes)) {
            names.push_back(f->name);
            bytes.erase(0, f->end);
        }
    }
    return names;
}

// A fault that lets the first request of its command pass.
SimFault on_second(SimFault f) {
    f.skip = 1;
    return f;
}

struct LoggedCase {
    const char* what;
    std::optional<SimFault> fault;
    std::string command;
    std::string reply;  // the name of the reply frame made, "" for none
    std::optional<std::chrono::milliseconds> wait;
};

}  // namespace

TEST(PrinterSimLog, AnAnswerHeldBackInOrderHoldsEveryLaterOneAndTheLogSaysHowLong) {
    FakeClock clock;
    PosnetSim sim(SimTransport::Pty, &clock);
    sim.in_order = true;
    sim.keep_log();
    // Taken in one go, on a clock that stands still meanwhile: what is held waits the whole delay.
    const std::vector<LoggedCase> cases = {
        {"answered late", SimFault::late("sdev", 5s), "sdev", "sdev", 5000ms},
        {"answered, behind the late one", std::nullopt, "scnt", "scnt", 5000ms},
        {"carried out, the answer lost", SimFault::lost("prncancel"), "prncancel", "prncancel", std::nullopt},
        {"not answered", SimFault::make("sdev", SimFault::Action::Silent), "sdev", "", std::nullopt},
        {"refused, behind the late one", on_second(SimFault::refuse("scnt", "50")), "scnt", "ERR", 5000ms},
    };
    for (const auto& c : cases)
        if (c.fault) sim.add_fault(*c.fault);
    PrinterLink link = sim.open_link();
    std::string frames;
    for (const auto& c : cases) frames += posnet_frame(c.command, {});
    ASSERT_TRUE(link_write_all(link, frames));

    // In order, the late answer first and the ones behind it after it.
    EXPECT_EQ(replies(link, 3), (std::vector<std::string>{"sdev", "scnt", "ERR"}));
    const auto log = sim.log_from(0);
    ASSERT_EQ(log.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(log[i].command, cases[i].command);
        const auto made = posnet_read_frame(log[i].reply);
        EXPECT_EQ(made ? made->name : "", cases[i].reply);
        EXPECT_EQ(log[i].wait, cases[i].wait);
    }
}

TEST(PrinterSimSwap, AnotherPrinterInPlaceHasNothingOpenOwesNothingAndCountsFromItsOwnLastReceipt) {
    FakeClock clock;
    PosnetSim sim(SimTransport::Pty, &clock);
    // In order, an answer still owed would hold back every answer of the printer in its place.
    sim.in_order = true;
    sim.keep_log();
    PrinterLink link = sim.open_link();
    ASSERT_TRUE(link_write_all(link, posnet_frame("trinit", {{"bm", "0"}})));
    EXPECT_EQ(replies(link), std::vector<std::string>{"trinit"});
    sim.add_fault(SimFault::late("sdev", 1h));
    ASSERT_TRUE(link_write_all(link, posnet_frame("sdev", {})));
    ASSERT_TRUE(eventually([&] { return sim.log_from(0).size() == 2; }, 10s));
    sim.adjust([&] {
        sim.fixed_counter = "3";
        sim.counts_cancelled = true;
    });

    sim.swap_printer(7000, "pc");
    EXPECT_EQ(sim.print_by_hand(), "7001");
    // A receipt begins at once, and the answer the old printer owed never comes.
    ASSERT_TRUE(link_write_all(link, posnet_frame("trinit", {{"bm", "0"}})));
    EXPECT_EQ(replies(link), std::vector<std::string>{"trinit"});
    ASSERT_TRUE(link_write_all(link, posnet_frame("prncancel", {})));
    EXPECT_EQ(replies(link), std::vector<std::string>{"prncancel"});
    ASSERT_TRUE(link_write_all(link, posnet_frame("scnt", {})));
    const auto reply = read_until(link, '\x03');
    ASSERT_TRUE(reply) << reply.error();
    const auto counters = posnet_parse_reply(*reply);
    ASSERT_TRUE(counters) << counters.error();
    ASSERT_EQ(counters->size(), 1u);
    EXPECT_EQ((*counters)[0].name, "pc");
    EXPECT_EQ((*counters)[0].value, "7001");
    EXPECT_TRUE(sim.printed().empty());
    EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());
}
