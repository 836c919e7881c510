// A receipt that a cancel did not close: the printer refused the cancel, did not answer it, or
// answered that none was open while one was. The next receipt cancels it first and prints once;
// where the printer says none is open, no cancel goes out for nothing; and a printer left with an
// open receipt never blocks the receipts after it. Each receipt is ordered as the job loop orders
// it: the counter read first (a receipt that may be open is cancelled before it), then the receipt.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "support/printers/cut_off.h"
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

// What the tables need to know of a protocol: its cancel, the command a receipt's own exchange
// begins with, before which a receipt that may be open is cancelled, and what the printer notes
// when a receipt begins (POSNET: its footer is set) while one is open.
struct Protocol {
    std::string cancel;
    std::string opens;
    std::string meets_open;
};
const Protocol kPosnet{"prncancel", "ftrcfg", "ftrcfg with a receipt open"};
const Protocol kThermal{"0$e", "1#e", "0$h out of order"};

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

// How a printer may meet one command of a receipt: refuse it, leave it unanswered (carried out or
// not), or answer it only after the driver stopped waiting. The faults for the `nth` request of
// `command` from now on.
struct Misstep {
    const char* what;
    std::vector<SimFault> (*faults)(const std::string& command, int nth);
};

SimFault nth(SimFault f, int n) {
    f.skip = n;
    return f;
}

const std::vector<Misstep> kPosnetMissteps = {
    {"refused: internal error", [](const std::string& c, int n) { return std::vector{nth(SimFault::refuse(c, "50"), n)}; }},
    {"refused: transaction state", [](const std::string& c, int n) { return std::vector{nth(SimFault::refuse(c, "2005"), n)}; }},
    {"unanswered, not carried out", [](const std::string& c, int n) { return std::vector{nth(silent(c), n)}; }},
    {"carried out, its answer lost", [](const std::string& c, int n) { return std::vector{nth(SimFault::lost(c), n)}; }},
    {"answered late", [](const std::string& c, int n) { return std::vector{nth(SimFault::late(c, 8500ms), n)}; }},
};

// A THERMAL printer answers a command through the status query after it; the counter's query it
// answers itself.
const std::vector<Misstep> kThermalMissteps = {
    {"refused",
     [](const std::string& c, int n) {
         if (c == "23#s") return std::vector{nth(SimFault::raw_reply(c, "\x1BP#E5\x1B\\"), n)};
         return std::vector{nth(SimFault::refuse(c, "5"), n)};
     }},
    {"unanswered, not carried out",
     [](const std::string& c, int n) {
         if (c == "23#s") return std::vector{nth(silent(c), n)};
         return std::vector{nth(silent(c), n), nth(thermal_unanswered(c), n)};
     }},
    {"carried out, unanswered",
     [](const std::string& c, int n) {
         if (c == "23#s") return std::vector{nth(SimFault::lost(c), n)};
         return std::vector{nth(thermal_unanswered(c), n)};
     }},
};

// What the printer makes of the cancel that follows, and whether its answer misleads: says that no
// receipt is open while one is.
struct CancelAnswer {
    const char* what;
    std::vector<SimFault> faults;
    bool misleads = false;
};

const std::vector<CancelAnswer> kPosnetCancels = {
    {"carried out", {}},
    {"refused: internal error", {SimFault::refuse("prncancel", "50")}},
    {"refused: nothing open", {SimFault::refuse("prncancel", "2005")}, true},
    {"unanswered, not carried out", {silent("prncancel")}},
    {"carried out, its answer lost", {SimFault::lost("prncancel")}},
};

const std::vector<CancelAnswer> kThermalCancels = {
    {"carried out", {}},
    {"refused", {SimFault::refuse("0$e", "5")}},
    {"unanswered, not carried out", {silent("0$e"), thermal_unanswered("0$e")}},
    {"carried out, unanswered", {thermal_unanswered("0$e")}},
    {"lost on the line, the status query answering success", {silent("0$e")}, true},
};

// Every command of the second of four receipts met in every way, and the cancel after it answered
// in every way, the third receipt's first cancel too: no receipt prints twice, none is reported
// printed that did not print nor plainly failed that did, nothing goes out of turn but a receipt
// begun over one a cancel left open, the third receipt prints unless the printer misled the driver
// about the receipt open, and the fourth, with the printer well again, always prints. `second` is the second
// receipt and `faults` what the printer does to it besides.
template <class Sim, class Driver>
void hostile_printer(const Protocol& p, const std::vector<Misstep>& missteps, const std::vector<CancelAnswer>& cancels,
                     const Payload& second, const std::vector<SimFault>& faults) {
    auto start = [&](Sim& sim, Driver& driver) {
        reset_posnet_footer_state();
        note_receipt_may_be_open(false);
        EXPECT_TRUE(order(driver, "Job1"));
        for (const auto& f : faults) sim.add_fault(f);
        return sent(sim).size();
    };
    // The requests of the second receipt when nothing goes wrong, each with how many of its name
    // came before it.
    std::vector<std::pair<std::string, int>> requests;
    {
        FakeClock clock;
        Sim sim(SimTransport::Tcp, &clock);
        Driver driver(sim.open_link());
        const std::size_t from = start(sim, driver);
        ASSERT_TRUE(order(driver, second));
        std::map<std::string, int> seen;
        const auto names = sent(sim);
        for (auto it = names.begin() + static_cast<std::ptrdiff_t>(from); it != names.end(); ++it)
            requests.emplace_back(*it, seen[*it]++);
        ASSERT_TRUE(seen.contains(p.opens));
    }
    for (const auto& [command, n] : requests)
        for (const auto& misstep : missteps)
            for (const auto& cancel : cancels) [&] {
                SCOPED_TRACE(command + " #" + std::to_string(n) + " " + misstep.what + "; the cancel " + cancel.what);
                FakeClock clock;
                Sim sim(SimTransport::Tcp, &clock);
                Driver driver(sim.open_link());
                start(sim, driver);
                for (const auto& f : misstep.faults(command, n)) sim.add_fault(f);
                for (const auto& f : cancel.faults) sim.add_fault(f);
                std::vector<std::pair<std::string, Result<PrintedReceipt>>> outcomes;
                std::vector<ReceiptFailure> failures;
                outcomes.emplace_back(second.receiptNumber, order(driver, second));
                failures.push_back(driver.last_failure());
                // The printer meets the third receipt's first cancel as it met the one before.
                sim.clear_faults();
                for (const auto& f : cancel.faults) sim.add_fault(f);
                outcomes.emplace_back("Job3", order(driver, "Job3"));
                failures.push_back(driver.last_failure());
                if (!outcomes.back().second)
                    EXPECT_TRUE(cancel.misleads) << outcomes.back().second.error() << "\n" << driver.trace();
                const bool third_printed = bool(outcomes.back().second);
                sim.clear_faults();
                const std::size_t from = sent(sim).size();
                outcomes.emplace_back("Job4", order(driver, "Job4"));
                failures.push_back(driver.last_failure());
                ASSERT_TRUE(outcomes.back().second) << outcomes.back().second.error() << "\n" << driver.trace();
                // Cancelled first only after a receipt that failed, and then once.
                EXPECT_EQ(cancels_first(sent(sim), from, p), third_printed ? 0 : 1) << driver.trace();

                const auto paper = on_paper(sim);
                for (std::size_t i = 0; i < outcomes.size(); ++i) {
                    const auto& [name, outcome] = outcomes[i];
                    SCOPED_TRACE(name);
                    const auto printed = std::count(paper.begin(), paper.end(), name);
                    EXPECT_LE(printed, 1);
                    if (outcome) EXPECT_EQ(printed, 1);
                    else if (failures[i] != ReceiptFailure::Uncertain) EXPECT_EQ(printed, 0) << outcome.error();
                }
                EXPECT_FALSE(sim.receipt_open());
                // Where a cancel left a receipt open, the next begins to meet it; nothing else goes
                // out of turn.
                for (const auto& e : sim.errors()) EXPECT_EQ(e, p.meets_open);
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
        ASSERT_NO_FATAL_FAILURE(cut_off_mid_receipt(sim));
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
        ASSERT_NO_FATAL_FAILURE(cut_off_mid_receipt(sim));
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

TEST(HostilePrinter, PosnetNeverPrintsTwiceNorStaysBlocked) {
    hostile_printer<PosnetSim, PosnetDriver>(kPosnet, kPosnetMissteps, kPosnetCancels, job("Job2"), {});
    // The buyer's NIP refused in its field: the receipt is cancelled and begun again with the NIP in
    // its footer.
    Payload with_nip = job("Job2");
    with_nip.buyerTaxId = "1234567890";
    with_nip.buyerTaxIdRequired = true;
    hostile_printer<PosnetSim, PosnetDriver>(kPosnet, kPosnetMissteps, kPosnetCancels, with_nip,
                                             {SimFault::refuse("trnipset", "2031")});
    reset_posnet_footer_state();
    note_receipt_may_be_open(false);
}

TEST(HostilePrinter, ThermalNeverPrintsTwiceNorStaysBlocked) {
    hostile_printer<ThermalSim, ElzabThermalDriver>(kThermal, kThermalMissteps, kThermalCancels, job("Job2"), {});
    note_receipt_may_be_open(false);
}

INSTANTIATE_TEST_SUITE_P(Links, OpenReceipt, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });
