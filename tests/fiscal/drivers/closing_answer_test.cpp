// The end of a receipt, as each of the three drivers meets it: a closing command carried out but
// answered after the limit or never, or answered unreadably, leaves the receipt uncertain (it
// may have printed: staff must look before ordering it again), while a refusal of the end is a
// plain failure. And a receipt that a cut-off run left open on the printer is cancelled before
// the next one, where the protocol can cancel at all.
#include <gtest/gtest.h>

#include <optional>

#include "fiscal/drivers/elzab_esc.h"
#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "support/printers/cut_off.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/posnet_sim.h"
#include "support/printers/receipts.h"
#include "support/printers/thermal_sim.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

Payload one_line_receipt(const std::string& number) {
    Payload p = receipt({line("Szczepienie", "1", 5000, 5000)});
    p.receiptNumber = number;
    return p;
}

enum class Closing { Late, Never, Unreadable, Refused };

struct ClosingCase {
    const char* what;
    Closing closing;
    // Whether the printer carried the end out; unknown for an unreadable answer, which some
    // simulators give in place of carrying the command out.
    std::optional<bool> printed;
};

const std::vector<ClosingCase> kClosingCases = {
    {"answered after the limit", Closing::Late, true},
    {"never answered", Closing::Never, true},
    {"answered unreadably", Closing::Unreadable, std::nullopt},
    {"refused", Closing::Refused, false},
};

// The fault on the end of a receipt of one line, as each simulator names it.
SimFault posnet_fault(Closing c) {
    switch (c) {
        case Closing::Late: return SimFault::late("trend", 8500ms);
        case Closing::Never: return SimFault::late("trend", 1h);
        case Closing::Unreadable: return SimFault::raw_reply("trend", "\x02trend\t#0000\x03");
        case Closing::Refused: return SimFault::refuse("trend", "2041");
    }
    return {};
}

SimFault elzab_fault(Closing c) {
    switch (c) {
        case Closing::Late: return SimFault::late("$", 10500ms);
        case Closing::Never: return SimFault::late("$", 1h);
        case Closing::Unreadable: return SimFault::raw_reply("$", "\x07");
        case Closing::Refused: return SimFault::raw_reply("$", "\x15");
    }
    return {};
}

// THERMAL answers a command through the status query after it: the fourth of a receipt of one
// line ("1#e", "0$h", the line, the end).
SimFault thermal_fault(Closing c) {
    SimFault f;
    switch (c) {
        case Closing::Late: f = SimFault::late("#n", 8500ms); break;
        case Closing::Never: f = SimFault::late("#n", 1h); break;
        case Closing::Unreadable: f = SimFault::raw_reply("#n", "\x1BP#Ex\x1B\\"); break;
        case Closing::Refused: return SimFault::refuse("cash", "82");
    }
    f.skip = 3;
    return f;
}

template <class Sim, class Driver>
void judges_the_end(SimTransport transport, SimFault (*fault)(Closing), const std::string& refused_text) {
    for (const auto& c : kClosingCases) {
        SCOPED_TRACE(c.what);
        note_receipt_may_be_open(false);
        FakeClock clock;
        Sim sim(transport, &clock);
        sim.add_fault(fault(c.closing));
        Driver driver(sim.open_link());
        auto r = driver.print_receipt(one_line_receipt("P/7"), "Kasa", false);
        ASSERT_FALSE(r) << driver.trace();
        if (c.printed) EXPECT_EQ(sim.printed().size(), *c.printed ? 1u : 0u);
        if (c.closing == Closing::Refused) {
            EXPECT_EQ(r.error(), refused_text);
            EXPECT_EQ(driver.last_failure(), ReceiptFailure::Plain);
            continue;
        }
        EXPECT_EQ(driver.last_failure(), ReceiptFailure::Uncertain);
        EXPECT_TRUE(r.error().starts_with("Drukarka nie potwierdzila zakonczenia paragonu P/7: ")) << r.error();
        EXPECT_TRUE(r.error().ends_with(
            ". Paragon mogl sie wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie."))
            << r.error();
        // The next receipt is judged afresh.
        auto next = driver.print_receipt(one_line_receipt("P/8"), "Kasa", false);
        if (next) EXPECT_EQ(driver.last_failure(), ReceiptFailure::Plain);
    }
}

class ClosingAnswer : public ::testing::TestWithParam<SimTransport> {
protected:
    void TearDown() override { note_receipt_may_be_open(false); }
};

}  // namespace

TEST(ClosingAnswerText, NamesTheReceiptAndTheCause) {
    EXPECT_EQ(uncertain_receipt_text("FV/12", "Drukarka nie odpowiada."),
              "Drukarka nie potwierdzila zakonczenia paragonu FV/12: Drukarka nie odpowiada. Paragon mogl sie "
              "wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.");
    EXPECT_EQ(uncertain_receipt_text("1", "Brak konca ramki"),
              "Drukarka nie potwierdzila zakonczenia paragonu 1: Brak konca ramki. Paragon mogl sie wydrukowac: "
              "sprawdz go na drukarce, zanim zlecisz go ponownie.");
}

TEST_P(ClosingAnswer, PosnetLeavesAnUnansweredEndUncertain) {
    judges_the_end<PosnetSim, PosnetDriver>(GetParam(), posnet_fault,
                                            "Wartosc pozycji albo suma paragonu nie zgadza sie z cena i iloscia.");
}

TEST_P(ClosingAnswer, ElzabEscLeavesAnUnansweredEndUncertain) {
    judges_the_end<ElzabSim, ElzabEscDriver>(GetParam(), elzab_fault, "Drukarka odrzucila rozkaz (NAK).");
}

TEST_P(ClosingAnswer, ThermalLeavesAnUnansweredEndUncertain) {
    judges_the_end<ThermalSim, ElzabThermalDriver>(GetParam(), thermal_fault,
                                                   "Minal czas pracy kasy, sprzedaz zablokowana.");
}

// A run cut off in the middle of a receipt (a kill -9 after its first line) leaves it open on the
// printer; the first receipt of the next run cancels it and prints.
TEST_P(ClosingAnswer, AReceiptLeftOpenIsCancelledBeforeTheNextOne) {
    {
        FakeClock clock;
        PosnetSim sim(GetParam(), &clock);
        ASSERT_NO_FATAL_FAILURE(cut_off_mid_receipt(sim));
        note_receipt_may_be_open(true);  // the next run starts
        PosnetDriver next(sim.open_link());
        auto r = next.print_receipt(one_line_receipt("P/2"), "", false);
        ASSERT_TRUE(r) << r.error() << "\n" << next.trace();
        EXPECT_EQ(sim.cancels(), 1);
        ASSERT_EQ(sim.printed().size(), 1u);
        EXPECT_EQ(sim.printed()[0].lines.size(), 1u);
        const auto names = sim.command_names();
        EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
                  (std::vector<std::string>{"prncancel", "trinit", "trline", "trpayment", "trend", "scnt"}));
        // Once the printer has answered, nothing is left open: the next receipt cancels nothing.
        const std::size_t before = names.size();
        ASSERT_TRUE(next.print_receipt(one_line_receipt("P/3"), "", false));
        EXPECT_EQ(sim.command_names().at(before), "trinit");
        EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());
    }
    {
        FakeClock clock;
        ThermalSim sim(GetParam(), &clock);
        ASSERT_NO_FATAL_FAILURE(cut_off_mid_receipt(sim));
        note_receipt_may_be_open(true);
        ElzabThermalDriver next(sim.open_link());
        auto r = next.print_receipt(one_line_receipt("P/2"), "", false);
        ASSERT_TRUE(r) << r.error() << "\n" << next.trace();
        EXPECT_EQ(sim.cancels(), 1);
        EXPECT_EQ(sim.printed().size(), 1u);
        const auto names = sim.commands();
        EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
                  (std::vector<std::string>{"0$e", "23#s", "23#s", "1#e", "0$h", "line", "cash", "23#s", "23#s"}));
        EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());
    }
    {
        // The ELZAB protocol has no cancel: its text sends the staff to the printer.
        FakeClock clock;
        ElzabSim sim(GetParam(), &clock);
        sim.status1 = 0x02;
        ElzabEscDriver driver(sim.open_link());
        auto r = driver.print_receipt(one_line_receipt("P/2"), "", false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Drukarka ma w pamieci niedokonczony dokument. Dokoncz go albo anuluj na drukarce i zlec "
                             "paragon ponownie.");
        EXPECT_TRUE(sim.printed().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ClosingAnswer, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });
