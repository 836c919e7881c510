// A receipt that a cancel did not close: the printer refused the cancel, did not answer it, or
// answered that none was open while one was. The next receipt cancels it first and prints once;
// where the printer says none is open, no cancel goes out for nothing; and a printer left with an
// open receipt never blocks the receipts after it. Each receipt is ordered as the job loop orders
// it: the counter read first (a receipt that may be open is cancelled before it), then the receipt.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "support/printers/posnet_sim.h"
#include "support/printers/receipts.h"
#include "support/printers/thermal_sim.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// A receipt of one line named after the job, so that the printer's paper tells the jobs apart.
Payload job(const std::string& name) {
    Payload p = receipt({line(name, "1", 1000, 1000)});
    p.receiptNumber = name;
    return p;
}

Result<PrintedReceipt> order(FiscalPrinter& driver, const Payload& payload) {
    (void)driver.read_receipt_counter();
    return driver.print_receipt(payload, "Kasa", false);
}

Result<PrintedReceipt> order(FiscalPrinter& driver, const std::string& name) { return order(driver, job(name)); }

std::vector<std::string> sent(PosnetSim& sim) { return sim.command_names(); }
std::vector<std::string> sent(ThermalSim& sim) { return sim.commands(); }

// The jobs on the printer's paper, in the order they printed.
std::vector<std::string> on_paper(PosnetSim& sim) {
    std::vector<std::string> out;
    for (const auto& p : sim.printed()) out.push_back(p.lines.at(0).field("na"));
    return out;
}
std::vector<std::string> on_paper(ThermalSim& sim) {
    std::vector<std::string> out;
    // A line's body: its number, "$l", the name, CR, ...
    for (const auto& p : sim.printed()) out.push_back(p.lines.at(0).substr(3, p.lines.at(0).find('\r') - 3));
    return out;
}

// What the tables need to know of a protocol: its cancel, and the command a receipt's own exchange
// begins with, before which a receipt that may be open is cancelled.
struct Protocol {
    std::string cancel;
    std::string opens;
};
const Protocol kPosnet{"prncancel", "ftrcfg"};
const Protocol kThermal{"0$e", "1#e"};

// The cancels among the commands from `from` on, before the first receipt's own exchange begins.
int cancels_first(const std::vector<std::string>& names, std::size_t from, const Protocol& p) {
    const auto begin = names.begin() + static_cast<std::ptrdiff_t>(std::min(from, names.size()));
    return static_cast<int>(std::count(begin, std::find(begin, names.end(), p.opens), p.cancel));
}

SimFault times(SimFault f, int n) {
    f.times = n;
    return f;
}

SimFault after(SimFault f, std::string command) {
    f.after = std::move(command);
    return f;
}

SimFault silent(std::string command) { return SimFault::make(std::move(command), SimFault::Action::Silent); }

// The answer a THERMAL printer gives to a command through the status query after it.
SimFault thermal_unanswered(const std::string& command) { return after(silent("#n"), command); }

const std::string kInternalError = "Blad wewnetrzny drukarki. Wylacz ja i wlacz ponownie.";
const std::string kWrongState = "Zly stan transakcji w drukarce; anulowano.";

struct LeftOpen {
    const char* what;
    // What the printer makes of the cancels, from the one that follows the refused line on.
    std::vector<SimFault> cancels;
    bool open;              // whether the receipt is still open on the printer then
    int cancels_first;      // cancels the next receipt sends before its own exchange
    std::optional<std::string> next_fails;  // the next receipt's failure; none: it prints
    std::vector<std::string> printer_errors;  // what the printer took for commands out of order
};

// A receipt whose line the printer refuses, then the cancel after it answered as the row says, then
// two more receipts.
template <class Sim, class Driver>
void next_receipts(SimTransport transport, const Protocol& p, const SimFault& refused_line,
                   const std::string& refused_text, const std::vector<LeftOpen>& rows) {
    for (const auto& row : rows) [&] {
        SCOPED_TRACE(row.what);
        note_receipt_may_be_open(false);
        FakeClock clock;
        Sim sim(transport, &clock);
        Driver driver(sim.open_link());
        ASSERT_TRUE(order(driver, "Job1"));

        sim.add_fault(refused_line);
        for (const auto& f : row.cancels) sim.add_fault(f);
        auto refused = order(driver, "Job2");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), refused_text);
        EXPECT_EQ(driver.last_failure(), ReceiptFailure::Plain);
        ASSERT_EQ(sim.receipt_open(), row.open);

        std::size_t from = sent(sim).size();
        auto next = order(driver, "Job3");
        EXPECT_EQ(cancels_first(sent(sim), from, p), row.cancels_first) << driver.trace();
        if (row.next_fails) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), *row.next_fails) << driver.trace();
        } else {
            ASSERT_TRUE(next) << next.error() << "\n" << driver.trace();
        }

        // Left open or not, the receipt after prints; after one printed, nothing is cancelled.
        sim.clear_faults();
        from = sent(sim).size();
        auto after_next = order(driver, "Job4");
        ASSERT_TRUE(after_next) << after_next.error() << "\n" << driver.trace();
        EXPECT_EQ(cancels_first(sent(sim), from, p), next ? 0 : 1) << driver.trace();
        EXPECT_FALSE(sim.receipt_open());

        // Each receipt printed once; the refused one never.
        std::vector<std::string> printed{"Job1"};
        if (next) printed.push_back("Job3");
        printed.push_back("Job4");
        EXPECT_EQ(on_paper(sim), printed);
        EXPECT_EQ(sim.errors(), row.printer_errors);
    }();
}

class OpenReceipt : public ::testing::TestWithParam<SimTransport> {
protected:
    void SetUp() override { reset_posnet_footer_state(); }
    void TearDown() override {
        reset_posnet_footer_state();
        note_receipt_may_be_open(false);
    }
};

}  // namespace

TEST_P(OpenReceipt, PosnetCancelsFirstWhatACancelLeftOpen) {
    const std::vector<LeftOpen> rows = {
        {"carried out", {}, false, 0, std::nullopt, {}},
        {"refused: internal error", {SimFault::refuse("prncancel", "50")}, true, 1, std::nullopt, {}},
        // The cancel before the receipt is sent again once its reading is taken; refused again, the
        // receipt fails on the receipt still open, and the printer's refusal of the cancel is why.
        {"refused: internal error, again before the next receipt",
         {times(SimFault::refuse("prncancel", "50"), 3)},
         true,
         2,
         kInternalError,
         {"ftrcfg with a receipt open"}},
        {"unanswered, not carried out", {silent("prncancel")}, true, 1, std::nullopt, {}},
        {"carried out, its answer lost", {SimFault::lost("prncancel")}, false, 1, std::nullopt, {}},
        // The printer says nothing is open: the cancel before the reading is not sent again.
        {"carried out, its answer lost; the next one refused: nothing open",
         {SimFault::lost("prncancel"), SimFault::refuse("prncancel", "2005")},
         false,
         1,
         std::nullopt,
         {}},
        // Believed, a printer that says so with a receipt open refuses the next footer over it:
        // that receipt fails, and the one after cancels it first.
        {"refused: nothing open, while one is",
         {SimFault::refuse("prncancel", "2005")},
         true,
         0,
         kWrongState,
         {"ftrcfg with a receipt open"}},
    };
    next_receipts<PosnetSim, PosnetDriver>(GetParam(), kPosnet, SimFault::refuse("trline", "2055"),
                                           "Bledny parametr rozkazu. Sprawdz sterownik.", rows);
}

TEST_P(OpenReceipt, ThermalCancelsFirstWhatACancelLeftOpen) {
    const std::string refused_begin = "Blad parametru rozkazu. Sprawdz sterownik.";
    const std::vector<LeftOpen> rows = {
        {"carried out", {}, false, 0, std::nullopt, {}},
        {"refused", {SimFault::refuse("0$e", "5")}, true, 1, std::nullopt, {}},
        {"refused, again before the next receipt",
         {times(SimFault::refuse("0$e", "5"), 3)},
         true,
         2,
         refused_begin,
         {"0$h out of order"}},
        {"unanswered, not carried out", {silent("0$e"), thermal_unanswered("0$e")}, true, 1, std::nullopt, {}},
        {"carried out, unanswered", {thermal_unanswered("0$e")}, false, 1, std::nullopt, {}},
        // The status query tells the code of the last command the printer took: a cancel lost on
        // the line looks carried out. The next begin meets the receipt open and fails; the
        // receipt after cancels it first.
        {"lost on the line, the status query answering success",
         {silent("0$e")},
         true,
         0,
         refused_begin,
         {"0$h out of order"}},
    };
    next_receipts<ThermalSim, ElzabThermalDriver>(GetParam(), kThermal, SimFault::refuse("line", "18"),
                                                  "Niejednoznaczna stawka zwolniona w drukarce.", rows);
}

// A run cut off in the middle of a receipt leaves it open, and the printer refuses the cancel that
// the next start sends before its first reading: the cancel goes again before the receipt.
TEST_P(OpenReceipt, TheCancelAfterACutOffRunIsSentAgainWhenRefused) {
    {
        FakeClock clock;
        PosnetSim sim(GetParam(), &clock);
        {
            PosnetDriver cut(sim.open_link());
            ASSERT_TRUE(cut.posnet_transact("trinit", {{"bm", "0"}}));
            ASSERT_TRUE(cut.posnet_transact(
                "trline", {{"na", "A"}, {"vt", "0"}, {"pr", "1000"}, {"st", "0"}, {"wa", "1000"}, {"il", "1.000"}}));
        }
        note_receipt_may_be_open(true);  // the next run starts
        sim.add_fault(SimFault::refuse("prncancel", "50"));
        PosnetDriver next(sim.open_link());
        auto r = order(next, "Job1");
        ASSERT_TRUE(r) << r.error() << "\n" << next.trace();
        EXPECT_EQ(cancels_first(sent(sim), 2, kPosnet), 2);
        EXPECT_EQ(on_paper(sim), std::vector<std::string>{"Job1"});
        EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());
    }
    {
        FakeClock clock;
        ThermalSim sim(GetParam(), &clock);
        {
            ElzabThermalDriver cut(sim.open_link());
            ASSERT_TRUE(cut.thermal_transact("1#e"));
            ASSERT_TRUE(cut.thermal_transact("0$h"));
        }
        note_receipt_may_be_open(true);
        sim.add_fault(SimFault::refuse("0$e", "5"));
        ElzabThermalDriver next(sim.open_link());
        auto r = order(next, "Job1");
        ASSERT_TRUE(r) << r.error() << "\n" << next.trace();
        EXPECT_EQ(cancels_first(sent(sim), 2, kThermal), 2);
        EXPECT_EQ(on_paper(sim), std::vector<std::string>{"Job1"});
        EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());
    }
}

INSTANTIATE_TEST_SUITE_P(Links, OpenReceipt, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });
