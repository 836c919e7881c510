#include "fiscal/drivers/receipt_counter.h"

#include <cstdint>
#include <mutex>

namespace orlenta {

namespace {

std::optional<std::uint64_t> count_of(std::string_view text) {
    if (!plain_receipt_number(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// How far the counter moved from one reading to the next; nothing when the two cannot be
// compared (a reading missing, two fields, two printers) or it went down.
std::optional<std::uint64_t> moved(const std::optional<CounterReading>& before, const std::optional<CounterReading>& after) {
    if (!before || !after || before->field != after->field) return std::nullopt;
    if (before->printer && after->printer && before->printer != after->printer) return std::nullopt;
    const auto b = count_of(before->value), a = count_of(after->value);
    if (!b || !a || *a < *b) return std::nullopt;
    return *a - *b;
}

class MemoryCounterRecord final : public CounterRecord {
public:
    std::optional<CounterKnowledge> load() override {
        std::lock_guard lock(mutex_);
        return knowledge_;
    }
    void store(const CounterKnowledge& knowledge) override {
        std::lock_guard lock(mutex_);
        knowledge_ = knowledge;
    }

private:
    std::mutex mutex_;
    std::optional<CounterKnowledge> knowledge_;
};

}  // namespace

std::optional<std::string> plain_receipt_number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(text);
}

CounterKnowledge knowledge_after_reading(const std::optional<CounterKnowledge>& known, const CounterReading& now) {
    if (known && known->field == now.field && known->last == now.value) return *known;
    return {now.field, CounterTrust::Unknown, now.value};
}

CounterKnowledge knowledge_after_cancel(const std::optional<CounterKnowledge>& known, const CounterReading& before,
                                        const CounterReading& now) {
    const auto step = moved(before, now);
    if (known && known->field == before.field && known->last == before.value && step && *step <= 1)
        return {now.field, known->trust, now.value};
    return knowledge_after_reading(known, now);
}

CounterKnowledge knowledge_after_receipt(const std::optional<CounterKnowledge>& known, const CounterReading& after,
                                         std::optional<CounterTrust> learned) {
    CounterKnowledge out{after.field, CounterTrust::Unknown, after.value};
    if (known && known->field == after.field) out.trust = known->trust;
    if (learned) out.trust = *learned;
    return out;
}

std::shared_ptr<CounterRecord> memory_counter_record() { return std::make_shared<MemoryCounterRecord>(); }

EndVerdict judge_end(CounterTrust trust, EndAnswer answer, const std::optional<CounterReading>& before,
                     const std::optional<CounterReading>& after) {
    const auto step = moved(before, after);
    EndVerdict v;
    if (trust == CounterTrust::Counts) {
        if (step == 0u && answer != EndAnswer::Unconfirmed) {
            // The printer says it ended the receipt and the counter says it did not: a stale
            // confirmation, or another printer whose field does not move. Neither is believed,
            // and the field is not known to count until a receipt shows it again.
            v.learned = CounterTrust::Unknown;
        } else if (step == 0u) {
            v.outcome = EndOutcome::NotPrinted;
        } else if (step == 1u) {
            v.outcome = EndOutcome::Printed;
            v.number = after->value;
        } else if (before && after) {
            // Read on both sides and yet no step of one: whatever moved it, it is not known to
            // count this printer's receipts alone any more.
            v.learned = CounterTrust::Unknown;
        }
        return v;
    }
    if (answer == EndAnswer::Unconfirmed) return v;
    if (step == 1u) {
        v.outcome = EndOutcome::Printed;
        v.number = after->value;
        v.learned = CounterTrust::Counts;
        return v;
    }
    // A success the status query reports may be that of the line before an end that never
    // reached the printer; unmoved, the counter cannot tell that from a field that counts
    // something else.
    if (answer == EndAnswer::StatusOnly) return v;
    v.outcome = EndOutcome::Printed;
    if (step == 0u) {
        v.learned = CounterTrust::NotACounter;
    } else if (!before && after && trust != CounterTrust::NotACounter) {
        // Nothing to compare with: the reply's number is all the printer said of this receipt.
        v.number = after->value;
    }
    return v;
}

EndVerdict judge_cut_off(const CounterOnRecord& before, CounterTrust trust, const std::optional<CounterReading>& now) {
    if (!now) return {};
    // Another field, or another printer, or one that cannot say which it is where the run cut off
    // knew: its number is no step of the one on record.
    if (before.field && *before.field != now->field) return {};
    if (before.printer && before.printer != now->printer) return {};
    return judge_end(trust, EndAnswer::Unconfirmed, CounterReading{now->field, before.value, now->printer}, now);
}

std::optional<CounterReading> settled_counter_reading(PrinterLink& link, const LinkReopen& reopen,
                                                      const std::function<std::optional<CounterReading>()>& read_once) {
    // Enough for a late answer, a wrong one, and a fresh pair after them.
    constexpr int MAX_READINGS = 5;
    std::optional<CounterReading> previous;
    int failed_in_row = 0;
    bool reopened = false;
    for (int i = 0; i < MAX_READINGS; ++i) {
        if (link.broken()) {
            if (reopened || !reopen) return std::nullopt;
            reopened = true;
            auto again = reopen();
            if (!again) return std::nullopt;
            link = std::move(*again);
            previous.reset();
        }
        purge_input(link);
        auto reading = read_once();
        if (!reading) {
            previous.reset();
            // Twice in a row on a link that stands: the printer does not give its counter now.
            if (++failed_in_row >= 2 && !link.broken()) return std::nullopt;
            continue;
        }
        failed_in_row = 0;
        if (previous == reading) return reading;
        previous = std::move(reading);
    }
    return std::nullopt;
}

}  // namespace orlenta
