// The printer's own receipt counter settles what the end of a receipt left open. Read before each
// receipt and put on record with its print, and read again on the same link when the printer does
// not confirm the end: unchanged, the receipt did not print and may be ordered again; exactly one
// higher, it printed with that number; anything else leaves it for a person to check. The same
// reading settles a print that the end of the program cut off. Counted in receipts and in what the
// service is told, also after a restart.
#include <gtest/gtest.h>

#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal_job_fixture.h"
#include "support/printers/thermal_sim.h"
#include "util/json_doc.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

nlohmann::json body_of(const ReceivedResult& r) { return nlohmann::json::parse(r.body); }

// The receipt of a job as the service lists it.
Payload fiscal_payload(const std::string& number) {
    auto value = parse_json(fiscal_job("x", number).dump());
    return read_job(*value)->payload;
}

// A printer of either protocol with what the table needs of it.
struct Printer {
    const char* name;
    std::shared_ptr<PrinterSim> sim;
    std::function<std::unique_ptr<FiscalPrinter>()> open;
    std::function<std::size_t()> printed;
    // The last receipt number the printer reports now.
    std::function<std::string()> counter;
    // The end of a one-line receipt carried out, its answer lost.
    std::vector<SimFault> lost_end;
    // The end not carried out, and no answer.
    std::vector<SimFault> dropped_end;
    // The second reading of the counter (after the one before the receipt) answered with these bytes.
    std::function<SimFault(const std::string& number)> second_reading;
    std::function<SimFault()> second_reading_refused;
};

// The fault lands on the command's second request: the reading after the end, not the one before.
SimFault at_second(SimFault f) {
    f.skip = 1;
    return f;
}

Printer posnet(FakeClock& clock) {
    auto s = std::make_shared<PosnetSim>(SimTransport::Tcp, &clock);
    Printer p{"posnet", s};
    p.open = [s] { return std::unique_ptr<FiscalPrinter>(std::make_unique<PosnetDriver>(s->open_link())); };
    p.printed = [s] { return s->printed().size(); };
    p.counter = [s] { return std::to_string(100 + s->printed().size()); };
    p.lost_end = {SimFault::late("trend", 1h)};
    p.dropped_end = {SimFault::make("trend", SimFault::Action::Silent)};
    p.second_reading = [](const std::string& number) {
        return at_second(SimFault::raw_reply("scnt", posnet_reply("scnt", {{"bt", number}})));
    };
    p.second_reading_refused = [] { return at_second(SimFault::refuse("scnt", "50")); };
    return p;
}

Printer thermal(FakeClock& clock) {
    auto s = std::make_shared<ThermalSim>(SimTransport::Tcp, &clock);
    s->counts_from_before = true;
    Printer p{"thermal", s};
    p.open = [s] { return std::unique_ptr<FiscalPrinter>(std::make_unique<ElzabThermalDriver>(s->open_link())); };
    p.printed = [s] { return s->printed().size(); };
    p.counter = [s] { return std::to_string(500 + s->printed().size()); };
    // The end is answered through the status query after it: the fourth of a one-line receipt.
    SimFault lost = SimFault::late("#n", 1h);
    lost.skip = 3;
    p.lost_end = {lost};
    SimFault silent = SimFault::make("#n", SimFault::Action::Silent);
    silent.skip = 3;
    p.dropped_end = {SimFault::make("cash", SimFault::Action::Silent), silent};
    p.second_reading = [](const std::string& number) {
        return at_second(SimFault::raw_reply("23#s", "\x1BP#X1/2026-12-14/3/4/5/6/7/8/" + number + "/10\x1B\\"));
    };
    p.second_reading_refused = [] { return at_second(SimFault::raw_reply("23#s", "\x1BP#E5\x1B\\")); };
    return p;
}

struct ReceiptCounter : FiscalJobTest {
    void use(const Printer& p) {
        deps.open_printer = [open = p.open](AppHandle&, const FiscalConfig&, bool) -> OpenedPrinter { return open(); };
    }
};

const std::string UNCERTAIN_END = ". Paragon mogl sie wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.";

}  // namespace

TEST(ReceiptCounterVerdict, OnlyTheSameNumberOrTheNextOneTellsAnything) {
    struct Case {
        std::optional<std::string> before, after;
        CounterVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"100", "100", CounterVerdict::NotPrinted},
        {"100", "101", CounterVerdict::Printed},
        {"0099", "100", CounterVerdict::Printed},
        {"100", "102", CounterVerdict::Unknown},  // another receipt meanwhile: which one is which?
        {"100", "99", CounterVerdict::Unknown},   // gone down
        {"100", "-101", CounterVerdict::Unknown},
        {"100", "101a", CounterVerdict::Unknown},
        {"100", "", CounterVerdict::Unknown},
        {"100", std::nullopt, CounterVerdict::Unknown},
        {std::nullopt, "101", CounterVerdict::Unknown},  // no reading before: nothing to compare
        {"100", " 101", CounterVerdict::Unknown},
        {"100", "1000000000000000000000", CounterVerdict::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("(none)") + " -> " + c.after.value_or("(none)"));
        EXPECT_EQ(judge_receipt_counter(c.before, c.after), c.verdict);
    }
}

TEST_F(ReceiptCounter, AnEndThePrinterDoesNotConfirmIsSettledByItsCounter) {
    struct Row {
        const char* what;
        std::function<std::vector<SimFault>(const Printer&)> faults;
        enum { Printed, NotPrinted, Uncertain } expect;
    };
    const std::vector<Row> rows = {
        {"carried out, the answer lost", [](const Printer& p) { return p.lost_end; }, Row::Printed},
        {"not carried out, no answer", [](const Printer& p) { return p.dropped_end; }, Row::NotPrinted},
        {"carried out, the counter two higher",
         [](const Printer& p) {
             auto f = p.lost_end;
             f.push_back(p.second_reading(std::to_string(std::stoi(p.counter()) + 2)));
             return f;
         },
         Row::Uncertain},
        {"carried out, the counter gone down",
         [](const Printer& p) {
             auto f = p.lost_end;
             f.push_back(p.second_reading(std::to_string(std::stoi(p.counter()) - 1)));
             return f;
         },
         Row::Uncertain},
        {"carried out, a counter that is no number",
         [](const Printer& p) {
             auto f = p.lost_end;
             f.push_back(p.second_reading("-" + p.counter()));
             return f;
         },
         Row::Uncertain},
        {"carried out, the counter not read",
         [](const Printer& p) {
             auto f = p.lost_end;
             f.push_back(p.second_reading_refused());
             return f;
         },
         Row::Uncertain},
    };
    int n = 0;
    for (auto make : {posnet, thermal}) {
        for (const auto& row : rows) {
            const std::string id = "j-" + std::to_string(++n), number = "P/" + std::to_string(n);
            const Printer p = make(clock);
            SCOPED_TRACE(std::string(p.name) + ": " + row.what);
            note_receipt_may_be_open(false);
            use(p);
            const std::string before = p.counter();
            for (const auto& f : row.faults(p)) p.sim->add_fault(f);
            fiscal.add_job(fiscal_job(id, number));
            pass();

            const auto sent = results_of(id);
            ASSERT_EQ(sent.size(), 1u);
            const auto body = body_of(sent[0]);
            const auto ids = warning_ids();
            const bool warned = std::find(ids.begin(), ids.end(), "uncertain:" + id) != ids.end();
            switch (row.expect) {
                case Row::Printed:
                    EXPECT_EQ(p.printed(), 1u);
                    EXPECT_EQ(body, (nlohmann::json{{"fiscalNumber", std::to_string(std::stoi(before) + 1)},
                                                    {"outcome", "printed"}}));
                    EXPECT_FALSE(warned);
                    break;
                case Row::NotPrinted:
                    EXPECT_EQ(p.printed(), 0u);
                    EXPECT_EQ(body["outcome"], "failed");
                    EXPECT_EQ(body["error"].get<std::string>(),
                              not_printed_receipt_text(number, "Drukarka nie odpowiada.", before));
                    EXPECT_FALSE(warned);
                    break;
                case Row::Uncertain:
                    EXPECT_EQ(p.printed(), 1u);
                    EXPECT_EQ(body["outcome"], "failed");
                    EXPECT_TRUE(body["error"].get<std::string>().ends_with(UNCERTAIN_END)) << body;
                    EXPECT_TRUE(warned);
                    break;
            }

            // After a restart the service lists it again: what did not print prints now, once;
            // the rest is answered with what is on record.
            start_again();
            fiscal.add_job(fiscal_job(id, number));
            pass();
            EXPECT_EQ(p.printed(), 1u);
            const auto again = results_of(id);
            ASSERT_EQ(again.size(), 2u);
            if (row.expect == Row::NotPrinted) {
                EXPECT_EQ(body_of(again[1])["outcome"], "printed");
            } else {
                EXPECT_EQ(body_of(again[1]), body);
            }
        }
    }
}

// A print that the end of the program cut off after its first byte: the counter read at the first
// open after the restart, unchanged, says nothing printed, and the job prints as if never begun,
// with no warning; moved (here by the very receipt, which printed), it stays for a person to check.
TEST_F(ReceiptCounter, APrintCutOffIsSettledByTheCounterAtTheFirstOpen) {
    int n = 0;
    for (auto make : {posnet, thermal}) {
        for (bool printed_before_the_end : {false, true}) {
            const std::string id = "c-" + std::to_string(++n), number = "C/" + std::to_string(n);
            const Printer p = make(clock);
            SCOPED_TRACE(std::string(p.name) + (printed_before_the_end ? ": printed" : ": not printed"));
            use(p);
            {
                auto driver = p.open();
                const auto counter = driver->read_receipt_counter();
                ASSERT_EQ(counter, p.counter());
                ASSERT_EQ(journal_claim_print(app, id, number, counter), PrintClaim::Claimed);
                if (printed_before_the_end) {
                    auto printed = driver->print_receipt(fiscal_payload(number), "", false);
                    ASSERT_TRUE(printed) << printed.error();
                }
            }
            start_again();
            // Nothing is known yet: no warning until the printer has spoken.
            EXPECT_TRUE(warning_ids().empty());
            fiscal.add_job(fiscal_job(id, number));
            pass();
            EXPECT_EQ(p.printed(), 1u);
            const auto sent = results_of(id);
            ASSERT_EQ(sent.size(), 1u);
            if (printed_before_the_end) {
                EXPECT_EQ(body_of(sent[0]), (nlohmann::json{{"error", interrupted_print_text(number)}, {"outcome", "failed"}}));
                EXPECT_EQ(warning_ids(), std::vector<std::string>{"cut-off:" + id});
                for (const auto& w : status().warnings) (void)dismiss_fiscal_warning(app, w.id);
            } else {
                EXPECT_EQ(body_of(sent[0])["outcome"], "printed");
                EXPECT_TRUE(warning_ids().empty());
            }
        }
    }
}

// A THERMAL printer reports, in the status query after a command, the code of the last command it
// took: an end that never reached it (lost on the line) is answered with the success of the line
// before. The counter, read back after the end, has not moved: the receipt did not print, the
// receipt left open is cancelled, and the job may be printed when it is listed again.
TEST_F(ReceiptCounter, AThermalEndThatNeverReachedThePrinterIsNotReportedPrinted) {
    const Printer p = thermal(clock);
    use(p);
    auto& sim = static_cast<ThermalSim&>(*p.sim);
    const std::string before = p.counter();
    p.sim->add_fault(SimFault::make("cash", SimFault::Action::Silent));
    fiscal.add_job(fiscal_job("lost-end", "T/1"));
    pass();

    EXPECT_EQ(p.printed(), 0u);
    EXPECT_FALSE(sim.receipt_open());
    const auto sent = results_of("lost-end");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body_of(sent[0]), (nlohmann::json{
        {"error", not_printed_receipt_text("T/1", "drukarka nie wykonala rozkazu zakonczenia", before)}, {"outcome", "failed"}}));
    EXPECT_TRUE(warning_ids().empty());

    fiscal.add_job(fiscal_job("lost-end", "T/1"));
    pass();
    EXPECT_EQ(p.printed(), 1u);
    const auto again = results_of("lost-end");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(body_of(again[1]), (nlohmann::json{{"fiscalNumber", std::to_string(std::stoi(before) + 1)}, {"outcome", "printed"}}));
}
