// The printer's own receipt counter settles what the end of a receipt left open, once it has shown
// that it counts this printer's receipts: read before each receipt (twice, so that a late answer
// cannot pass for it) and put on record with its print, and read again after the end before
// anything is cancelled. Known to count, unchanged means not printed and one higher printed, even
// against the printer's own confirmation; not yet known, an end the printer did not confirm is left
// to a person. The same reading settles a print that the end of the program cut off. Counted in
// receipts and in what the service is told, also after a restart.
#include <gtest/gtest.h>

#include "fiscal/drivers/elzab_esc.h"
#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "fiscal/worker/counter_file.h"
#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal/worker/printer_connection.h"
#include "fiscal_job_fixture.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/thermal_sim.h"
#include "support/eventually.h"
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

// How a driver opens the link to the simulator again once it came back from a hang-up.
LinkReopen reopen_of(std::shared_ptr<PrinterSim> s) {
    return [s]() -> Result<PrinterLink> {
        if (!eventually([&] { return !s->hung_up(); }, 10s)) return fail("the printer did not come back");
        try {
            return s->open_link();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
}

// A printer of either protocol with what the tables need of it, on a pseudo-terminal that comes
// back when it hangs up, as a printer whose cable was pulled and put back.
struct Printer {
    const char* name;
    std::shared_ptr<PrinterSim> sim;
    std::function<OpenedPrinter(std::shared_ptr<CounterRecord>)> open;
    std::function<std::size_t()> printed;
    std::function<bool()> receipt_open;
    // The last receipt number the printer reports now.
    std::function<std::string()> counter;
    // The command that reads the counter, and the one of a receipt line.
    std::string reading, line;
    // The end carried out and answered, carried out with its answer lost, not carried out and not
    // answered, and not carried out yet answered as if it had been.
    std::vector<SimFault> confirmed, lost, dropped, false_confirmation;
    // A counter reply with this value.
    std::function<std::string(const std::string&)> reply;
    // The printer's refusal to read its counter.
    SimFault refused;
    // From now on the counter answers this value in a field that does not move.
    std::function<void(const std::string&)> stuck;
    // From now on a receipt cancelled while open counts as one.
    std::function<void()> count_cancels;
    // The number of the last receipt it printed.
    std::function<std::string()> last_number;
    // A receipt begun on the printer as a run that was killed leaves it, and the printer's refusal
    // to cancel it, or its silence, once.
    std::function<void()> leave_open;
    SimFault cancel_not_carried_out;
};

Printer posnet_with_footers(FakeClock& clock, std::shared_ptr<NipFooterRecord> footers) {
    auto s = std::make_shared<PosnetSim>(SimTransport::Pty, &clock);
    s->come_back_after_hang_up([](const std::string&) {});
    Printer p{"posnet", s};
    p.open = [s, footers](std::shared_ptr<CounterRecord> record) -> OpenedPrinter {
        auto link = reopen_of(s)();
        if (!link) return fail(link.error());
        auto d = std::make_unique<PosnetDriver>(std::move(*link), footers, std::move(record));
        d->set_link_reopen(reopen_of(s));
        return std::unique_ptr<FiscalPrinter>(std::move(d));
    };
    p.printed = [s] { return s->printed().size(); };
    p.receipt_open = [s] { return s->receipt_open(); };
    p.counter = [s] { return std::to_string(100 + s->printed().size()); };
    p.reading = "scnt";
    p.line = "trline";
    p.lost = {SimFault::lost("trend")};
    p.dropped = {SimFault::make("trend", SimFault::Action::Silent)};
    p.false_confirmation = {SimFault::raw_reply("trend", posnet_reply("trend", {}))};
    p.reply = [](const std::string& v) { return posnet_reply("scnt", {{"bt", v}, {"hn", "7"}}); };
    p.refused = SimFault::refuse("scnt", "50");
    p.stuck = [s](const std::string& v) {
        s->counter_field = "pc";
        s->fixed_counter = v;
    };
    p.count_cancels = [s] { s->counts_cancelled = true; };
    p.last_number = [s] { return s->printed().back().number; };
    p.leave_open = [s] {
        PosnetDriver killed(s->open_link());
        ASSERT_TRUE(killed.posnet_transact("trinit", {{"bm", "0"}}));
    };
    p.cancel_not_carried_out = SimFault::make("prncancel", SimFault::Action::Silent);
    return p;
}

Printer posnet(FakeClock& clock) { return posnet_with_footers(clock, memory_nip_footer_record()); }

Printer thermal(FakeClock& clock) {
    auto s = std::make_shared<ThermalSim>(SimTransport::Pty, &clock);
    s->come_back_after_hang_up([](const std::string&) {});
    Printer p{"thermal", s};
    p.open = [s](std::shared_ptr<CounterRecord> record) -> OpenedPrinter {
        auto link = reopen_of(s)();
        if (!link) return fail(link.error());
        auto d = std::make_unique<ElzabThermalDriver>(std::move(*link), std::move(record));
        d->set_link_reopen(reopen_of(s));
        return std::unique_ptr<FiscalPrinter>(std::move(d));
    };
    p.printed = [s] { return s->printed().size(); };
    p.receipt_open = [s] { return s->receipt_open(); };
    p.counter = [s] { return std::to_string(500 + s->printed().size()); };
    p.reading = "23#s";
    p.line = "line";
    // The end is answered through the status query after it.
    SimFault lost = SimFault::lost("#n");
    lost.after = "cash";
    p.lost = {lost};
    SimFault silent = SimFault::make("#n", SimFault::Action::Silent);
    silent.after = "cash";
    p.dropped = {SimFault::make("cash", SimFault::Action::Silent), silent};
    // The status query tells the code of the last command taken: the line's, before an end that
    // never arrived.
    p.false_confirmation = {SimFault::make("cash", SimFault::Action::Silent)};
    p.reply = [](const std::string& v) { return "\x1BP#X1/2026-12-14/3/4/5/6/7/8/" + v + "/10\x1B\\"; };
    p.refused = SimFault::raw_reply("23#s", "\x1BP#E5\x1B\\");
    p.stuck = [s](const std::string& v) { s->fixed_counter = v; };
    p.count_cancels = [s] { s->counts_cancelled = true; };
    p.last_number = [s] { return s->printed().back().number; };
    p.leave_open = [s] {
        ElzabThermalDriver killed(s->open_link());
        ASSERT_TRUE(killed.thermal_transact("1#e"));
        ASSERT_TRUE(killed.thermal_transact("0$h"));
    };
    p.cancel_not_carried_out = SimFault::refuse("0$e", "3");
    return p;
}

struct ReceiptCounter : FiscalJobTest {
    // The printer, and its counter's record on disk as the program keeps it under its own name.
    void use(const Printer& p, const std::string& record_name) {
        deps.open_printer = [this, open = p.open, record_name](AppHandle&, const FiscalConfig&, bool) -> OpenedPrinter {
            ++opens;
            return open(counter_file_record(app, record_name));
        };
    }
    std::size_t uncertain_warnings() {
        std::size_t n = 0;
        for (const auto& id : warning_ids()) n += id.starts_with("uncertain:") || id.starts_with("cut-off:");
        return n;
    }
};

const std::string UNCERTAIN_END = "Paragon mogl sie wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.";
const std::string MAY_ORDER_AGAIN = "nie zostal wydrukowany; mozna go zlecic ponownie.";

}  // namespace

TEST(ReceiptCounterVerdict, ACounterJudgesAnEndOnlyOnceItIsKnownToCountReceipts) {
    using T = CounterTrust;
    using A = EndAnswer;
    using O = EndOutcome;
    struct Case {
        const char* what;
        T trust;
        A answer;
        std::optional<std::string> before, after;
        O outcome;
        std::optional<std::string> number;
        std::optional<T> learned;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        // Known to count: it judges every end the printer did not confirm; where it did, the two
        // must agree, or a person looks (a stale confirmation, another printer behind the port).
        {"known, unconfirmed, unchanged", T::Counts, A::Unconfirmed, "100", "100", O::NotPrinted, none, {}},
        {"known, confirmed, unchanged", T::Counts, A::Confirmed, "100", "100", O::Uncertain, none, T::Unknown},
        {"known, status only, unchanged", T::Counts, A::StatusOnly, "100", "100", O::Uncertain, none, T::Unknown},
        {"known, unconfirmed, one higher", T::Counts, A::Unconfirmed, "100", "101", O::Printed, "101", {}},
        {"known, confirmed, one higher", T::Counts, A::Confirmed, "0099", "100", O::Printed, "100", {}},
        {"known, confirmed, two higher", T::Counts, A::Confirmed, "100", "102", O::Uncertain, none, T::Unknown},
        {"known, unconfirmed, gone down", T::Counts, A::Unconfirmed, "100", "99", O::Uncertain, none, T::Unknown},
        {"known, confirmed, no reading after", T::Counts, A::Confirmed, "100", none, O::Uncertain, none, {}},
        {"known, unconfirmed, no reading before", T::Counts, A::Unconfirmed, none, "101", O::Uncertain, none, {}},
        // Not yet known: an unconfirmed end tells nothing, whatever the counter did.
        {"unknown, unconfirmed, unchanged", T::Unknown, A::Unconfirmed, "100", "100", O::Uncertain, none, {}},
        {"unknown, unconfirmed, one higher", T::Unknown, A::Unconfirmed, "100", "101", O::Uncertain, none, {}},
        // A confirmed end teaches what the field does.
        {"unknown, confirmed, one higher", T::Unknown, A::Confirmed, "100", "101", O::Printed, "101", T::Counts},
        {"unknown, confirmed, unchanged", T::Unknown, A::Confirmed, "7", "7", O::Printed, none, T::NotACounter},
        {"unknown, confirmed, two higher", T::Unknown, A::Confirmed, "100", "102", O::Printed, none, {}},
        {"unknown, confirmed, no reading before", T::Unknown, A::Confirmed, none, "101", O::Printed, "101", {}},
        {"unknown, confirmed, no reading after", T::Unknown, A::Confirmed, "100", none, O::Printed, none, {}},
        // The status query's success may be the line's before an end that never arrived.
        {"unknown, status only, one higher", T::Unknown, A::StatusOnly, "500", "501", O::Printed, "501", T::Counts},
        {"unknown, status only, unchanged", T::Unknown, A::StatusOnly, "500", "500", O::Uncertain, none, {}},
        {"unknown, status only, no reading after", T::Unknown, A::StatusOnly, "500", none, O::Uncertain, none, {}},
        {"not a counter, status only, unchanged", T::NotACounter, A::StatusOnly, "1", "1", O::Uncertain, none, {}},
        {"not a counter, confirmed, unchanged", T::NotACounter, A::Confirmed, "7", "7", O::Printed, none, T::NotACounter},
        {"not a counter, confirmed, one higher", T::NotACounter, A::Confirmed, "7", "8", O::Printed, "8", T::Counts},
        {"not a counter, unconfirmed, unchanged", T::NotACounter, A::Unconfirmed, "7", "7", O::Uncertain, none, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reading = [](const std::optional<std::string>& v) {
            return v ? std::optional(CounterReading{"bt", *v}) : std::nullopt;
        };
        const EndVerdict v = judge_end(c.trust, c.answer, reading(c.before), reading(c.after));
        EXPECT_EQ(v.outcome, c.outcome);
        EXPECT_EQ(v.number, c.number);
        EXPECT_EQ(v.learned, c.learned);
    }
    // Two fields cannot be compared: one printer's "bt" is no step of its "pc"; nor two printers.
    EXPECT_EQ(judge_end(CounterTrust::Counts, EndAnswer::Unconfirmed, CounterReading{"bt", "100"},
                        CounterReading{"pc", "100"}).outcome,
              EndOutcome::Uncertain);
    EXPECT_EQ(judge_end(CounterTrust::Counts, EndAnswer::Unconfirmed, CounterReading{"bt", "100", "A"},
                        CounterReading{"bt", "101", "B"}).outcome,
              EndOutcome::Uncertain);
}

// A print cut off is judged only on the field and the printer its reading came from.
TEST(ReceiptCounterVerdict, ACutOffIsJudgedOnlyOnTheFieldAndPrinterItWasReadFrom) {
    using O = EndOutcome;
    struct Case {
        const char* what;
        CounterOnRecord before;
        std::optional<CounterReading> now;
        O outcome;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {"same field and printer, unchanged", {"100", "bt", "HD"}, CounterReading{"bt", "100", "HD"}, O::NotPrinted},
        {"same field and printer, one higher", {"100", "bt", "HD"}, CounterReading{"bt", "101", "HD"}, O::Printed},
        {"another field", {"100", "bt", "HD"}, CounterReading{"hn", "100", "HD"}, O::Uncertain},
        {"another printer", {"100", "bt", "HD"}, CounterReading{"bt", "100", "ONE"}, O::Uncertain},
        {"a printer that does not say which now", {"100", "bt", "HD"}, CounterReading{"bt", "100"}, O::Uncertain},
        {"no reading now", {"100", "bt", "HD"}, std::nullopt, O::Uncertain},
        {"a printer that never says which", {"500", "23#s/9", none}, CounterReading{"23#s/9", "500"}, O::NotPrinted},
        // A record of an older program names no field: the field read now stands in for it.
        {"a record without a field", {"100", none, none}, CounterReading{"bt", "100", "HD"}, O::NotPrinted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judge_cut_off(c.before, CounterTrust::Counts, c.now).outcome, c.outcome);
    }
}

TEST(ReceiptCounterVerdict, OnlyAPlainDecimalNumberIsAReceiptNumber) {
    for (const char* bad : {"", "X12", "1O7", "-101", "+101", " 101", "101 ", "1.0", "1e3", "１２", "1234567890123456789"})
        EXPECT_EQ(plain_receipt_number(bad), std::nullopt) << bad;
    for (const char* good : {"0", "0099", "101", "123456789012345678"}) EXPECT_EQ(plain_receipt_number(good), good);
    // The reply's field is the number or nothing: another field does not stand in for a garbled one.
    EXPECT_EQ(posnet_receipt_number(PosnetFields{{"bt", "X12"}, {"hn", "7"}}), std::nullopt);
    EXPECT_EQ(posnet_receipt_number(PosnetFields{{"hn", "1O7"}, {"pc", "5"}}), std::nullopt);
    EXPECT_EQ(posnet_counter_reading(PosnetFields{{"pc", "5"}}), (CounterReading{"pc", "5"}));
    EXPECT_EQ(thermal_receipt_number("\x1BP#X1/2/3/4/5/6/7/8/ 12a /10\x1B\\"), std::nullopt);
    EXPECT_EQ(thermal_receipt_number("\x1BP#X1/2/3/4/5/6/7/8/ 512 /10\x1B\\"), "512");
}

// What is on record of a counter stands only while its readings go on from the last one: a
// receipt printed by hand meanwhile, or another printer behind the same port, leaves it unknown
// until a confirmed receipt shows it counting again.
TEST(ReceiptCounterVerdict, WhatIsKnownOfACounterStandsOnlyWhileItsReadingsGoOn) {
    const CounterKnowledge known{"bt", CounterTrust::Counts, "101"};
    EXPECT_EQ(knowledge_after_reading(known, {"bt", "101"}).trust, CounterTrust::Counts);
    for (const CounterReading r : {CounterReading{"bt", "102"}, CounterReading{"bt", "12"}, CounterReading{"pc", "101"}}) {
        const auto after = knowledge_after_reading(known, r);
        EXPECT_EQ(after.trust, CounterTrust::Unknown) << r.field << " " << r.value;
        EXPECT_EQ(after.last, r.value);
        EXPECT_EQ(after.field, r.field);
    }
    EXPECT_EQ(knowledge_after_reading(std::nullopt, {"bt", "5"}).trust, CounterTrust::Unknown);
    // Over a receipt the reading moves on, and what it taught is kept.
    EXPECT_EQ(knowledge_after_receipt(known, {"bt", "102"}, std::nullopt).trust, CounterTrust::Counts);
    EXPECT_EQ(knowledge_after_receipt(known, {"bt", "102"}, std::nullopt).last, "102");
    EXPECT_EQ(knowledge_after_receipt(std::nullopt, {"bt", "102"}, CounterTrust::Counts).trust, CounterTrust::Counts);
    EXPECT_EQ(knowledge_after_receipt(known, {"hn", "7"}, std::nullopt).trust, CounterTrust::Unknown);
    // Over a cancel the driver itself sent, a printer may count the cancelled receipt: a step of
    // one goes on, and so does none; anything else does not.
    for (const char* after : {"101", "102"}) {
        const auto k = knowledge_after_cancel(known, {"bt", "101"}, {"bt", after});
        EXPECT_EQ(k.trust, CounterTrust::Counts) << after;
        EXPECT_EQ(k.last, after);
    }
    EXPECT_EQ(knowledge_after_cancel(known, {"bt", "101"}, {"bt", "103"}).trust, CounterTrust::Unknown);
    EXPECT_EQ(knowledge_after_cancel(known, {"bt", "100"}, {"bt", "102"}).trust, CounterTrust::Unknown);
}

// One table over both protocols: what is known of the counter (known to count, not yet known, seen
// not to move), how the end was answered, and what the readings after it met. A counter known to
// count judges every end; one not known leaves an unconfirmed end to a person; a reading that
// fails once, a garbled or stale reply, a link that drops and comes back are read again. The
// receipts are counted, the report and the warnings read, and after a restart the service lists
// the job again: what did not print prints then, once; the rest is answered from the record.
TEST_F(ReceiptCounter, EveryEndIsJudgedByWhatItsCounterIsKnownToDo) {
    enum class Known { Counts, NotYet, DoesNotMove };
    enum class End { Confirmed, Lost, Dropped, FalseConfirmation };
    // CancelCounts: the readings are clean, and the printer counts a receipt cancelled while open.
    // OneHigherOnce: one reply a step ahead of the counter; StaleInFront: an answer of another
    // command in front of the counter's reply, on two readings in a row.
    enum class Reading {
        Clean, TwoHigher, RefusedOnce, GarbledOnce, StaleOnce, OneHigherOnce, StaleInFront, LinkDroppedOnce, CancelCounts
    };
    enum class Expect { Printed, NotPrinted, Uncertain };
    struct Row {
        Known known;
        End end;
        Reading reading;
        Expect posnet, thermal;
    };
    using K = Known;
    using E = End;
    using R = Reading;
    using X = Expect;
    const std::vector<Row> rows = {
        {K::Counts, E::Confirmed, R::Clean, X::Printed, X::Printed},
        {K::Counts, E::Lost, R::Clean, X::Printed, X::Printed},
        {K::Counts, E::Dropped, R::Clean, X::NotPrinted, X::NotPrinted},
        // A confirmation the counter contradicts may be an earlier one's, or the line's before the
        // end, or the counter another printer's that does not move: a person looks.
        {K::Counts, E::FalseConfirmation, R::Clean, X::Uncertain, X::Uncertain},
        {K::Counts, E::Lost, R::TwoHigher, X::Uncertain, X::Uncertain},
        {K::Counts, E::Confirmed, R::TwoHigher, X::Uncertain, X::Uncertain},
        {K::Counts, E::Lost, R::RefusedOnce, X::Printed, X::Printed},
        {K::Counts, E::Dropped, R::RefusedOnce, X::NotPrinted, X::NotPrinted},
        {K::Counts, E::FalseConfirmation, R::RefusedOnce, X::Uncertain, X::Uncertain},
        {K::Counts, E::Lost, R::GarbledOnce, X::Printed, X::Printed},
        {K::Counts, E::Dropped, R::GarbledOnce, X::NotPrinted, X::NotPrinted},
        {K::Counts, E::Lost, R::StaleOnce, X::Printed, X::Printed},
        // A single reply one higher is no verdict: a garbled digit, a stray reply.
        {K::Counts, E::Dropped, R::OneHigherOnce, X::NotPrinted, X::NotPrinted},
        {K::Counts, E::Lost, R::OneHigherOnce, X::Printed, X::Printed},
        // Another command's late answer in front of the counter's reply is passed over, not taken
        // for a failed reading.
        {K::Counts, E::Dropped, R::StaleInFront, X::NotPrinted, X::NotPrinted},
        {K::Counts, E::Lost, R::StaleInFront, X::Printed, X::Printed},
        {K::Counts, E::Lost, R::LinkDroppedOnce, X::Printed, X::Printed},
        {K::Counts, E::Dropped, R::LinkDroppedOnce, X::NotPrinted, X::NotPrinted},
        // Read before the receipt left open is cancelled, the counter has not counted the cancel.
        {K::Counts, E::Dropped, R::CancelCounts, X::NotPrinted, X::NotPrinted},
        {K::Counts, E::Lost, R::CancelCounts, X::Printed, X::Printed},
        // Not yet known: the printer's own confirmation stands; the status query's alone needs
        // the counter one higher; an unconfirmed end is left to a person.
        {K::NotYet, E::Confirmed, R::Clean, X::Printed, X::Printed},
        {K::NotYet, E::Lost, R::Clean, X::Uncertain, X::Uncertain},
        {K::NotYet, E::Dropped, R::Clean, X::Uncertain, X::Uncertain},
        {K::NotYet, E::Confirmed, R::RefusedOnce, X::Printed, X::Printed},
        // Seen not to move over a confirmed receipt: it counts something else.
        {K::DoesNotMove, E::Confirmed, R::Clean, X::Printed, X::Uncertain},
        {K::DoesNotMove, E::Lost, R::Clean, X::Uncertain, X::Uncertain},
        {K::DoesNotMove, E::Dropped, R::Clean, X::Uncertain, X::Uncertain},
    };
    int n = 0;
    for (auto make : {posnet, thermal}) {
        for (const auto& row : rows) {
            const std::string id = "j-" + std::to_string(++n), number = "P/" + std::to_string(n);
            const Printer p = make(clock);
            const bool is_posnet = std::string(p.name) == "posnet";
            const Expect expect = is_posnet ? row.posnet : row.thermal;
            SCOPED_TRACE(std::string(p.name) + " row " + std::to_string(n));
            note_receipt_may_be_open(false);
            use(p, "row " + std::to_string(n));
            std::size_t warmups = 0;
            if (row.known == K::DoesNotMove) p.stuck("7");
            // A receipt the printer confirmed shows what the field does; the status query's success
            // alone cannot show that it does not move.
            if (row.known == K::Counts || (row.known == K::DoesNotMove && is_posnet)) {
                fiscal.add_job(fiscal_job("w-" + id, "W/" + std::to_string(n)));
                pass();
                ASSERT_EQ(p.printed(), ++warmups);
                ASSERT_EQ(body_of(results_of("w-" + id).at(0))["outcome"], "printed");
            }
            const std::string before = row.known == K::DoesNotMove ? "7" : p.counter();
            for (const auto& f : row.end == E::Confirmed ? p.confirmed
                                 : row.end == E::Lost    ? p.lost
                                 : row.end == E::Dropped ? p.dropped
                                                         : p.false_confirmation)
                p.sim->add_fault(f);
            // The fault lands on the first reading after the end: the two before it pass.
            std::optional<SimFault> on_reading;
            const std::string higher = std::to_string(std::stoll(before) + 2);
            switch (row.reading) {
                case R::Clean: break;
                case R::TwoHigher: on_reading = SimFault::raw_reply(p.reading, p.reply(higher)); break;
                case R::RefusedOnce: on_reading = p.refused; break;
                case R::GarbledOnce: on_reading = SimFault::raw_reply(p.reading, p.reply("X12")); break;
                case R::StaleOnce: {
                    const std::string older = std::to_string(std::stoll(before) - 1);
                    on_reading = SimFault::raw_reply(p.reading, p.reply(older));
                    break;
                }
                case R::OneHigherOnce:
                    on_reading = SimFault::raw_reply(p.reading, p.reply(std::to_string(std::stoll(before) + 1)));
                    break;
                case R::StaleInFront: {
                    const bool carried_out = row.end == E::Confirmed || row.end == E::Lost;
                    const std::string now = carried_out ? std::to_string(std::stoll(before) + 1) : before;
                    const std::string stale = is_posnet ? posnet_reply("trend", {}) : "\x1BP#E0\x1B\\";
                    on_reading = SimFault::raw_reply(p.reading, stale + p.reply(now));
                    on_reading->times = 2;
                    break;
                }
                case R::LinkDroppedOnce: on_reading = SimFault::make(p.reading, SimFault::Action::Close); break;
                case R::CancelCounts: p.count_cancels(); break;
            }
            if (on_reading) {
                on_reading->skip = 2;
                // Two higher, the counter says so on every reading after the end.
                if (row.reading == R::TwoHigher) on_reading->times = -1;
                p.sim->add_fault(*on_reading);
            }
            fiscal.add_job(fiscal_job(id, number));
            pass();
            p.sim->clear_faults();

            const auto sent = results_of(id);
            ASSERT_EQ(sent.size(), 1u);
            const auto body = body_of(sent[0]);
            const bool carried_out = row.end == E::Confirmed || row.end == E::Lost;
            EXPECT_EQ(p.printed() - warmups, carried_out ? 1u : 0u);
            EXPECT_FALSE(p.receipt_open());
            switch (expect) {
                case X::Printed: {
                    const bool counted = row.known != K::DoesNotMove;
                    EXPECT_EQ(body, (nlohmann::json{
                                        {"fiscalNumber", counted ? nlohmann::json(std::to_string(std::stoll(before) + 1))
                                                                 : nlohmann::json(nullptr)},
                                        {"outcome", "printed"}}));
                    EXPECT_EQ(uncertain_warnings(), 0u);
                    break;
                }
                case X::NotPrinted:
                    EXPECT_EQ(body["outcome"], "failed");
                    EXPECT_TRUE(body["error"].get<std::string>().ends_with(MAY_ORDER_AGAIN)) << body;
                    EXPECT_EQ(uncertain_warnings(), 0u);
                    break;
                case X::Uncertain:
                    EXPECT_EQ(body["outcome"], "failed");
                    EXPECT_TRUE(body["error"].get<std::string>().ends_with(UNCERTAIN_END)) << body;
                    EXPECT_EQ(uncertain_warnings(), 1u);
                    break;
            }

            // After a restart the service lists it again: what did not print prints now, once;
            // the rest is answered with what is on record.
            start_again();
            fiscal.add_job(fiscal_job(id, number));
            pass();
            EXPECT_EQ(p.printed() - warmups, carried_out || expect == X::NotPrinted ? 1u : 0u);
            const auto again = results_of(id);
            ASSERT_EQ(again.size(), 2u);
            if (expect == X::NotPrinted) {
                EXPECT_EQ(body_of(again[1])["outcome"], "printed");
            } else {
                EXPECT_EQ(body_of(again[1]), body);
            }
            for (const auto& w : status().warnings) (void)fiscal_warning_checked(app, w.id);
        }
    }
}

// A printer that counts a receipt cancelled while open moves its counter at each such cancel. A
// cancel sent after the reading before a receipt (one the printer did not carry out before it,
// sent again; the receipt begun again after the buyer's NIP was refused) makes that reading void,
// and the counter is read again before the receipt begins: with the end then lost, the counter
// tells whether it printed, and so does the record of a print cut off.
TEST_F(ReceiptCounter, ACancelAfterTheReadingBeforeAReceiptMakesItVoid) {
    enum class Cancel { SentAgain, NipRefused };
    int n = 0;
    for (auto make : {posnet, thermal}) {
        for (Cancel cancel : {Cancel::SentAgain, Cancel::NipRefused}) {
            for (bool carried_out : {false, true}) {
                const Printer p = make(clock);
                const bool is_posnet = std::string(p.name) == "posnet";
                // THERMAL prints no buyer's NIP.
                if (cancel == Cancel::NipRefused && !is_posnet) continue;
                const std::string id = "v-" + std::to_string(++n), number = "V/" + std::to_string(n);
                SCOPED_TRACE(std::string(p.name) + " case " + std::to_string(n));
                note_receipt_may_be_open(false);
                use(p, "void " + std::to_string(n));
                fiscal.add_job(fiscal_job("w-" + id, "W/" + std::to_string(n)));
                pass();
                ASSERT_EQ(p.printed(), 1u);
                p.count_cancels();
                auto job = fiscal_job(id, number);
                if (cancel == Cancel::SentAgain) {
                    p.leave_open();
                    note_receipt_may_be_open(true);
                    p.sim->add_fault(p.cancel_not_carried_out);
                } else {
                    job["payload"]["buyerTaxId"] = "1234567890";
                    job["payload"]["buyerTaxIdRequired"] = true;
                    p.sim->add_fault(SimFault::refuse("trnipset", "2031"));
                }
                for (const auto& f : carried_out ? p.lost : p.dropped) p.sim->add_fault(f);
                fiscal.add_job(job);
                pass();
                p.sim->clear_faults();
                const auto sent = results_of(id);
                ASSERT_EQ(sent.size(), 1u);
                const auto body = body_of(sent[0]);
                EXPECT_EQ(p.printed(), carried_out ? 2u : 1u);
                EXPECT_FALSE(p.receipt_open());
                if (carried_out) {
                    EXPECT_EQ(body, (nlohmann::json{{"fiscalNumber", p.last_number()}, {"outcome", "printed"}}));
                } else {
                    EXPECT_EQ(body["outcome"], "failed");
                    EXPECT_TRUE(body["error"].get<std::string>().ends_with(MAY_ORDER_AGAIN)) << body;
                }
                EXPECT_EQ(uncertain_warnings(), 0u);
                start_again();
                fiscal.add_job(job);
                pass();
                EXPECT_EQ(p.printed(), 2u);
                ASSERT_EQ(results_of(id).size(), 2u);
                EXPECT_EQ(body_of(results_of(id)[1])["outcome"], "printed");
            }
        }
    }
}

// A buyer's NIP left in a Posnet footer (the footer without it refused after the receipt) keeps the
// path on record, and the next receipt replaces the footer first. Taken by the printer whose counter
// shows it is the one read last on that path, the record lets the path go, and later receipts cost
// no footer; taken by another printer swapped in behind it, the path stays, as the one with the NIP
// may come back.
TEST_F(ReceiptCounter, AFooterResetTheSamePrinterTookClearsItsPathsRecord) {
    // With a blank cashier a receipt sends no footer of its own: only the one without the NIP.
    config.cashier = "";
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "another printer took it" : "the same printer took it");
        reset_posnet_footer_state();
        note_receipt_may_be_open(false);
        const Printer p = posnet(clock);
        auto& sim = static_cast<PosnetSim&>(*p.sim);
        const std::string run = swapped ? "s" : "n";
        use(p, "footer " + run);
        auto job = fiscal_job("f1-" + run, "F/1");
        job["payload"]["buyerTaxId"] = "1234567890";
        job["payload"]["buyerTaxIdRequired"] = true;
        sim.add_fault(SimFault::refuse("trnipset", "2031"));
        SimFault restore_refused = SimFault::refuse("ftrcfg", "2055");
        restore_refused.skip = 1;
        sim.add_fault(restore_refused);
        fiscal.add_job(job);
        pass();
        ASSERT_EQ(sim.printed().size(), 1u);
        ASSERT_TRUE(sim.printed().back().footer_nip);
        ASSERT_EQ(memory_nip_footer_record()->may_hold_nip(), true);
        if (swapped) sim.swap_printer(500);
        // Each pass opens its own link, as after a restart.
        for (int i = 2; i <= 3; ++i) {
            const std::size_t sent = sim.command_names().size();
            fiscal.add_job(fiscal_job("f" + std::to_string(i) + "-" + run, "F/" + std::to_string(i)));
            pass();
            ASSERT_EQ(sim.printed().size(), static_cast<std::size_t>(i));
            EXPECT_FALSE(sim.printed().back().footer_nip);
            const auto names = sim.command_names();
            const auto footers = std::count(names.begin() + static_cast<std::ptrdiff_t>(sent), names.end(), "ftrcfg");
            EXPECT_EQ(footers, swapped || i == 2 ? 1 : 0) << i;
        }
        EXPECT_EQ(memory_nip_footer_record()->may_hold_nip(), swapped);
    }
    reset_posnet_footer_state();
}

// Two printers swapped behind one path, each left with a buyer's NIP in its footer: no one
// printer's reading speaks for the path any more, so whichever of them comes back, in whichever
// order, has its footer replaced before it prints; in memory and in the file alike.
TEST_F(ReceiptCounter, APathTwoPrintersLeftWithANipStaysOnRecordUntilBothAreClean) {
    config.cashier = "";
    int n = 0;
    for (bool file : {false, true}) {
        for (bool first_back_first : {false, true}) {
            SCOPED_TRACE(std::string(file ? "file" : "memory") + (first_back_first ? ", the first back first" : ""));
            ++n;
            reset_posnet_footer_state();
            std::filesystem::remove(dir.path / FISCAL_FOOTER_FILE);
            note_receipt_may_be_open(false);
            const Printer p = posnet_with_footers(
                clock, file ? nip_footer_file_record(app, "serial:/dev/ttyTWO") : memory_nip_footer_record());
            auto& sim = static_cast<PosnetSim&>(*p.sim);
            use(p, "two footers " + std::to_string(n));
            const std::string tag = std::to_string(n);
            // The NIP goes into the footer (the printer refuses it on the receipt), and the footer
            // without it is refused after the receipt: `footers_before` footers go through first.
            auto leave_nip = [&](const std::string& id, const std::string& nip, int footers_before) {
                sim.clear_faults();
                sim.add_fault(SimFault::refuse("trnipset", "2031"));
                SimFault refused = SimFault::refuse("ftrcfg", "2055");
                refused.skip = footers_before;
                sim.add_fault(refused);
                auto job = fiscal_job(id + tag, "N/" + id + tag);
                job["payload"]["buyerTaxId"] = nip;
                job["payload"]["buyerTaxIdRequired"] = true;
                fiscal.add_job(job);
                pass();
                ASSERT_TRUE(sim.printed().back().footer_nip);
                sim.clear_faults();
            };
            auto prints_clean = [&](const std::string& id) {
                const std::size_t printed = sim.printed().size(), sent = sim.command_names().size();
                fiscal.add_job(fiscal_job(id + tag, "N/" + id + tag));
                pass();
                ASSERT_EQ(sim.printed().size(), printed + 1) << id;
                EXPECT_FALSE(sim.printed().back().footer_nip) << id;
                const auto names = sim.command_names();
                EXPECT_GE(std::count(names.begin() + static_cast<std::ptrdiff_t>(sent), names.end(), "ftrcfg"), 1) << id;
            };
            auto comes_back = [&](int last_receipt, const std::string& nip) {
                sim.swap_printer(last_receipt);
                sim.set_footer("NIP " + nip, true);
            };
            leave_nip("x1-", "1234567890", 1);
            const int x_last = std::stoi(p.counter());
            // Another printer behind the path: its footer is replaced first, then it keeps the next NIP.
            sim.swap_printer(500);
            leave_nip("z1-", "9876543210", 2);
            if (first_back_first) {
                comes_back(x_last, "1234567890");
                prints_clean("x2-");
                comes_back(501, "9876543210");
                prints_clean("z2-");
            } else {
                prints_clean("z2-");
                comes_back(x_last, "1234567890");
                prints_clean("x2-");
            }
        }
    }
    reset_posnet_footer_state();
}

// A print that the end of the program cut off after its first byte, on a printer whose counter is
// known to count: the counter read at the first open after the restart, before anything is
// cancelled, tells. Unchanged, nothing printed, and the job prints as if never begun, with no
// warning; one higher where the run that was cut off had read it so itself, it printed; moved
// while no run was looking, it may be anyone's receipt and stays for a person to check. So does a
// print whose counter is read now from another field, or from another printer, even where the value
// is the one on record.
TEST_F(ReceiptCounter, APrintCutOffIsSettledByTheCounterAtTheFirstOpen) {
    enum class Cut { BeforeTheEnd, AfterTheReading, UnseenReceipt, FieldSwapped, PrinterSwapped };
    int n = 0;
    for (auto make : {posnet, thermal}) {
        for (Cut cut : {Cut::BeforeTheEnd, Cut::AfterTheReading, Cut::UnseenReceipt, Cut::FieldSwapped,
                        Cut::PrinterSwapped}) {
            const Printer p = make(clock);
            auto* posnet_sim = dynamic_cast<PosnetSim*>(p.sim.get());
            // A THERMAL printer has one field and does not say which it is.
            if ((cut == Cut::FieldSwapped || cut == Cut::PrinterSwapped) && !posnet_sim) continue;
            const std::string id = "c-" + std::to_string(++n), number = "C/" + std::to_string(n);
            SCOPED_TRACE(std::string(p.name) + " case " + std::to_string(n));
            const std::string record = "cut " + std::to_string(n);
            use(p, record);
            fiscal.add_job(fiscal_job("w-" + id, "W/" + std::to_string(n)));
            pass();
            ASSERT_EQ(p.printed(), 1u);
            const std::string before = p.counter();
            {
                auto driver = std::move(*p.open(counter_file_record(app, record)));
                const auto counter = driver->read_receipt_counter();
                ASSERT_TRUE(counter);
                ASSERT_EQ(counter->value, before);
                ASSERT_EQ(journal_claim_print(app, id, number, counter),
                          PrintClaim::Claimed);
                if (cut == Cut::AfterTheReading) {
                    auto printed = driver->print_receipt(fiscal_payload(number), "", false);
                    ASSERT_TRUE(printed) << printed.error();
                }
            }
            if (cut == Cut::UnseenReceipt) {
                if (posnet_sim) posnet_sim->print_by_hand();
                else static_cast<ThermalSim&>(*p.sim).print_by_hand();
            }
            if (cut == Cut::FieldSwapped) posnet_sim->swap_printer(std::stoi(before), "hn");
            if (cut == Cut::PrinterSwapped) {
                posnet_sim->swap_printer(std::stoi(before));
                posnet_sim->adjust([&] { posnet_sim->device_name = "POSNET Ergo"; });
            }
            const bool left_to_person = cut != Cut::BeforeTheEnd && cut != Cut::AfterTheReading;
            start_again();
            // Nothing is known yet: no warning until the printer has spoken.
            EXPECT_TRUE(warning_ids().empty());
            fiscal.add_job(fiscal_job(id, number));
            pass();
            EXPECT_EQ(p.printed(), left_to_person ? 1u : 2u);
            const auto sent = results_of(id);
            ASSERT_EQ(sent.size(), 1u);
            if (left_to_person) {
                EXPECT_EQ(body_of(sent[0]), (nlohmann::json{{"error", interrupted_print_text(number)}, {"outcome", "failed"}}));
                EXPECT_EQ(warning_ids(), std::vector<std::string>{"cut-off:" + id});
                for (const auto& w : status().warnings) (void)fiscal_warning_checked(app, w.id);
            } else {
                EXPECT_EQ(body_of(sent[0]), (nlohmann::json{{"fiscalNumber", std::to_string(std::stoll(before) + 1)},
                                                            {"outcome", "printed"}}));
                EXPECT_TRUE(warning_ids().empty());
            }
        }
    }
}

// A link that drops during one receipt is opened again before the next job, and the jobs after it
// print. Only when it cannot be opened again do they fail, each reported once with the reason, as
// when the printer cannot be opened at all.
TEST_F(ReceiptCounter, ALinkThatDropsDuringAReceiptIsOpenedAgainBeforeTheNextJob) {
    const std::string gone = "Nie moge otworzyc portu /dev/ttyFAKE: brak urzadzenia. Sprawdz kabel i numer portu.";
    int n = 0;
    for (auto make : {posnet, thermal}) {
        for (bool comes_back : {true, false}) {
            const Printer p = make(clock);
            SCOPED_TRACE(std::string(p.name) + (comes_back ? ": it comes back" : ": it does not"));
            use(p, "drop " + std::to_string(++n));
            auto open = deps.open_printer;
            int opened = 0;
            deps.open_printer = [&, open](AppHandle& a, const FiscalConfig& c, bool follow) -> OpenedPrinter {
                if (++opened > 1 && !comes_back) return fail(gone);
                return open(a, c, follow);
            };
            p.sim->add_fault(SimFault::make(p.line, SimFault::Action::Close));
            const std::string prefix = "d" + std::to_string(n) + "-";
            for (const char* j : {"a", "b", "c"}) fiscal.add_job(fiscal_job(prefix + j, "D/" + std::string(j)));
            pass();

            const auto first = body_of(results_of(prefix + "a").at(0));
            EXPECT_EQ(first["outcome"], "failed");
            EXPECT_TRUE(first["error"].get<std::string>().starts_with("Blad ")) << first;
            // A printer that does not come back is tried a few times before the jobs left fail.
            EXPECT_EQ(opened, comes_back ? 2 : 1 + kReopenAttempts);
            for (const char* j : {"b", "c"}) {
                const auto sent = results_of(prefix + j);
                ASSERT_EQ(sent.size(), 1u) << j;
                if (comes_back) EXPECT_EQ(body_of(sent[0])["outcome"], "printed") << j;
                else EXPECT_EQ(body_of(sent[0]), (nlohmann::json{{"error", gone}, {"outcome", "failed"}})) << j;
            }
            EXPECT_EQ(p.printed(), comes_back ? 2u : 0u);
            if (!comes_back) {
                EXPECT_EQ(status().state, "error");
                EXPECT_EQ(status().message, gone);
            }
            deps.open_printer = open;
        }
    }
}

// An Elzab in the ESC protocol whose acknowledgement of the opening probe does not come in time (a
// slow moment, an answer still owed to a run that was killed) is taken for one speaking THERMAL.
// The receipt that gets nothing back fails, and the next job opens the printer again, whose probe
// now tells, and prints.
TEST_F(ReceiptCounter, AnElzabTakenForThermalOnceIsProbedAgainBeforeTheNextJob) {
    auto sim = std::make_shared<ElzabSim>(SimTransport::Pty, &clock);
    clock.set_peer(sim.get());
    sim->add_fault(SimFault::make("T", SimFault::Action::Silent));
    PrinterOpening io = system_printer_opening();
    io.clock = &clock;
    FiscalConfig config;
    config.model = "elzab";
    config.connection = "usb";
    config.port = sim->pty_path();
    std::vector<std::string> drivers;
    deps.open_printer = [&](AppHandle& a, const FiscalConfig&, bool) -> OpenedPrinter {
        auto opened = open_printer(a, config, false, io);
        if (opened && *opened)
            drivers.push_back(dynamic_cast<ElzabEscDriver*>(opened->get()) ? "esc" : "thermal");
        return opened;
    };
    for (const char* j : {"p-a", "p-b", "p-c"}) fiscal.add_job(fiscal_job(j, std::string("E/") + j));
    pass();

    EXPECT_EQ(body_of(results_of("p-a").at(0)), (nlohmann::json{{"error", "Drukarka nie odpowiada."}, {"outcome", "failed"}}));
    for (const char* j : {"p-b", "p-c"}) EXPECT_EQ(body_of(results_of(j).at(0))["outcome"], "printed") << j;
    EXPECT_EQ(drivers, (std::vector<std::string>{"thermal", "esc"}));
    EXPECT_EQ(sim->printed().size(), 2u);
}
