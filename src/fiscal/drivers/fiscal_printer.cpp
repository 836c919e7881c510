/*
 * Turns what a printer answered and what its receipt counter showed into one outcome: printed, not
 * printed or uncertain. A driver takes a reading with read_before, claims it with take_before when
 * printing starts, and has cancel_after_reading replace it if a cancel comes in between. After the
 * closing command, judge compares it with a second reading and end_outcome words the verdict; when
 * the end went unconfirmed, let_late_answer_in runs before that second reading. The counter record
 * is updated along the way, and the open-receipt flag is shared by the whole process.
 */
#include "fiscal/drivers/fiscal_printer.h"

#include <atomic>

namespace orlenta {

namespace {

// One flag for the process rather than one per driver, so a driver on a new link still knows of a
// receipt its predecessor left open.
std::atomic<bool> open_receipt_possible{true};

}  // namespace

std::string uncertain_receipt_text(std::string_view receipt_number, std::string_view cause) {
    // The sentence goes on after the cause, so its own full stop is dropped: "Drukarka nie
    // odpowiada." is followed by one stop, not two.
    if (cause.ends_with('.')) cause.remove_suffix(1);
    return "Drukarka nie potwierdzila zakonczenia paragonu " + std::string(receipt_number) + ": " + std::string(cause) +
           ". Paragon mogl sie wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.";
}

std::string not_printed_receipt_text(std::string_view receipt_number, std::string_view cause,
                                     std::string_view counter) {
    if (cause.ends_with('.')) cause.remove_suffix(1);
    return "Drukarka nie potwierdzila zakonczenia paragonu " + std::string(receipt_number) + ": " + std::string(cause) +
           ". Licznik paragonow drukarki sie nie zmienil (" + std::string(counter) +
           "), wiec paragon nie zostal wydrukowany; mozna go zlecic ponownie.";
}

// Here `counter` is the whole before-and-after text from counter_story, while
// not_printed_receipt_text gets a single counter value.
std::string unconfirmed_by_counter_text(std::string_view receipt_number, std::string_view counter) {
    return "Drukarka potwierdzila zakonczenie paragonu " + std::string(receipt_number) +
           ", ale jej licznik paragonow tego nie potwierdza (" + std::string(counter) +
           "). Paragon mogl sie wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.";
}

namespace {

// The two readings of an end as the staff read them.
std::string counter_story(const CounterBefore& before, const std::optional<CounterReading>& after) {
    const auto value = [](const std::optional<CounterReading>& r) { return r ? r->value : std::string("brak odczytu"); };
    return "licznik przed: " + value(before.reading) + ", po: " + value(after);
}

}  // namespace

CounterNow CounterWitness::now(const std::optional<CounterReading>& reading) {
    // Without a reading the record stays untouched and the trust is Unknown.
    if (!reading) return {};
    const auto loaded = record_->load();
    const CounterKnowledge known = knowledge_after_reading(loaded, *reading);
    // Most readings go on from the last one: the record on disk is written only when it changes.
    if (known != loaded) record_->store(known);
    return {reading, known.trust};
}

std::optional<CounterReading> CounterWitness::read_before(std::vector<std::string>& trace,
                                                          const std::function<void()>& cancel,
                                                          const std::function<std::optional<CounterReading>()>& settled) {
    // Marks where this reading's lines start: with 5 lines already in the trace and 4 added below,
    // before_ keeps only those 4.
    const std::size_t from = trace.size();
    if (receipt_may_be_open()) cancel();
    const CounterNow reading = now(settled());
    // `taken` is set even when the counter did not settle, so a later cancel still tries to read
    // it again.
    before_ = {true, reading.reading, reading.trust, {trace.begin() + static_cast<std::ptrdiff_t>(from), trace.end()}};
    return reading.reading;
}

Status CounterWitness::cancel_after_reading(CounterBefore& before, const std::function<void()>& cancel,
                                            const std::function<std::optional<CounterReading>()>& settled,
                                            const CounterNote& note) {
    if (!before.taken) {
        cancel();
        return {};
    }
    if (note)
        if (auto noted = note(std::nullopt); !noted) return noted;
    // The old value is moved out first, so a failed second reading leaves none to judge by. With
    // 120 voided and 121 read after the cancel, the receipt is judged from 121; kept at 120, the
    // cancel's own step could pass for a print.
    const std::optional<CounterReading> voided = std::exchange(before.reading, std::nullopt);
    before.trust = CounterTrust::Unknown;
    cancel();
    before.reading = settled();
    if (!before.reading) return {};
    const auto loaded = record_->load();
    const CounterKnowledge known = voided ? knowledge_after_cancel(loaded, *voided, *before.reading)
                                          : knowledge_after_reading(loaded, *before.reading);
    if (known != loaded) record_->store(known);
    before.trust = known.trust;
    // Not kept, the record holds no reading: a print cut off from here is left to a person.
    if (note) (void)note(before.reading);
    return {};
}

EndVerdict CounterWitness::judge(const CounterBefore& before, EndAnswer answer,
                                 const std::optional<CounterReading>& after) {
    // Judged by the trust fixed before the receipt; what this end teaches goes into the record
    // afterwards, and only if there is a reading after it.
    EndVerdict verdict = judge_end(before.trust, answer, before.reading, after);
    if (after) {
        const auto loaded = record_->load();
        if (const CounterKnowledge known = knowledge_after_receipt(loaded, *after, verdict.learned); known != loaded)
            record_->store(known);
    }
    return verdict;
}

Result<PrintedReceipt> end_outcome(const EndVerdict& verdict, EndAnswer answer, std::string_view cause,
                                   const CounterBefore& before, const std::optional<CounterReading>& after,
                                   std::string_view receipt_number, PrintedReceipt printed, ReceiptFailure& failure) {
    switch (verdict.outcome) {
        case EndOutcome::Printed:
            printed.number = verdict.number;
            return printed;
        case EndOutcome::NotPrinted:
            // Only an end the printer did not confirm is judged not printed.
            failure = ReceiptFailure::Plain;
            // Reads the value unchecked, so a NotPrinted verdict must come with a reading before.
            return fail(not_printed_receipt_text(receipt_number, cause, before.reading->value));
        case EndOutcome::Uncertain: break;
    }
    failure = ReceiptFailure::Uncertain;
    // A confirmed end has no failure to quote, so the two readings explain it, such as "licznik
    // przed: 120, po: brak odczytu".
    if (answer == EndAnswer::Confirmed) return fail(unconfirmed_by_counter_text(receipt_number, counter_story(before, after)));
    if (answer == EndAnswer::StatusOnly)
        return fail(uncertain_receipt_text(
            receipt_number, "drukarka podala tylko kod ostatniego rozkazu, a " + counter_story(before, after) +
                                " nie potwierdza wydruku"));
    return fail(uncertain_receipt_text(receipt_number, cause));
}

void let_late_answer_in(PrinterLink& link, std::vector<std::string>& trace,
                        std::string (*printable)(std::string_view)) {
    // However much comes meanwhile, the wait is the grace and no longer.
    constexpr std::size_t ENOUGH = 64 * 1024;
    if (auto late = read_exact_within(link, ENOUGH, LATE_ANSWER_GRACE); late && !late->empty())
        trace.push_back("< " + printable(*late));
    // Runs even when the read above failed or brought nothing.
    purge_input(link);
}

bool receipt_may_be_open() { return open_receipt_possible.load(); }

void note_receipt_may_be_open(bool open) { open_receipt_possible.store(open); }

}  // namespace orlenta
