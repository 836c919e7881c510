#pragma once
// The printer's receipt counter as a witness of a receipt's end. It is believed only as far as it
// has shown it can be: a field of the counter reply judges an end only once it was seen to move by
// exactly one over a receipt whose end the same printer confirmed, and only while its readings
// continue from the last one on record (a receipt printed by hand, another printer on the same
// port, or a receipt that printed while the program was not looking break that, until the next
// confirmed receipt shows the field counting again). A field seen not to move over a confirmed
// receipt counts something else.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fiscal/serial/serial.h"
#include "util/result.h"

namespace orlenta {

// One reading: the field of the reply that names the last receipt, and its value, a plain
// decimal number.
struct CounterReading {
    std::string field;
    std::string value;
    bool operator==(const CounterReading&) const = default;
};

// A receipt number as a printer gives it, when it is one: decimal digits alone (no sign, no
// space), no more than a count can hold.
std::optional<std::string> plain_receipt_number(std::string_view text);

enum class CounterTrust {
    Unknown,      // not yet seen over a confirmed receipt, or its readings broke off
    Counts,       // moved by one over a confirmed receipt; its readings have gone on since
    NotACounter,  // did not move over a confirmed receipt
};

// What is on record of one printer's counter.
struct CounterKnowledge {
    std::string field;
    CounterTrust trust = CounterTrust::Unknown;
    std::string last;  // the last value read
    bool operator==(const CounterKnowledge&) const = default;
};

// The record after a reading taken with no receipt under way (before one, or at a start after a
// print was cut off): what was known stands only when the reading continues from the last one.
CounterKnowledge knowledge_after_reading(const std::optional<CounterKnowledge>& known, const CounterReading& now);

// The record after the reading that followed a receipt's end, and what the end taught of the field.
CounterKnowledge knowledge_after_receipt(const std::optional<CounterKnowledge>& known, const CounterReading& after,
                                         std::optional<CounterTrust> learned);

// Where a driver keeps what it learned of its printer's counter; one record per printer, which
// outlives the program when the program keeps it on disk.
class CounterRecord {
public:
    virtual ~CounterRecord() = default;
    virtual std::optional<CounterKnowledge> load() = 0;
    // A record that cannot be kept only makes the counter unknown again later.
    virtual void store(const CounterKnowledge& knowledge) = 0;
};

// A record in memory, for a driver that was given none.
std::shared_ptr<CounterRecord> memory_counter_record();

// How the printer answered a receipt's end.
enum class EndAnswer {
    Confirmed,     // the printer answered the end itself
    StatusOnly,    // only the status query after it said success, which may be that of the command before
    Unconfirmed,   // no readable answer came
};

enum class EndOutcome { Printed, NotPrinted, Uncertain };

struct EndVerdict {
    EndOutcome outcome = EndOutcome::Uncertain;
    // The receipt's number, when the counter gives it.
    std::optional<std::string> number;
    // What the end showed of the counter's field.
    std::optional<CounterTrust> learned;
};

// The verdict on a receipt's end from the counter before it and after it. A counter known to count
// judges every end: unchanged, not printed; one higher, printed; anything else, or no reading,
// uncertain. Otherwise an end the printer itself confirmed stands, one it did not is uncertain, and
// one confirmed by the status query alone is printed only with the counter one higher.
EndVerdict judge_end(CounterTrust trust, EndAnswer answer, const std::optional<CounterReading>& before,
                     const std::optional<CounterReading>& after);

// Opens the link to the same printer again, after it dropped.
using LinkReopen = std::function<Result<PrinterLink>()>;

// Reads the counter until two readings in a row agree, clearing stray input before each, or until
// one reading gives the number after `next_of`: a late answer to an earlier command gives an
// older number, never a newer one. A reading that fails is tried again, and a link that dropped is
// opened again once. Nothing when the readings never settle.
std::optional<CounterReading> settled_counter_reading(PrinterLink& link, const LinkReopen& reopen,
                                                      const std::function<std::optional<CounterReading>()>& read_once,
                                                      const std::optional<CounterReading>& next_of = std::nullopt);

}  // namespace orlenta
