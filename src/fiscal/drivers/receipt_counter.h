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
// decimal number; and what tells the printer apart where it says so itself (its name or
// number), none where it does not. Two printers' fields cannot be compared.
struct CounterReading {
    std::string field;
    std::string value;
    std::optional<std::string> printer = std::nullopt;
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

// The record after a reading taken again once the driver cancelled a receipt that was open after
// the reading `before`: a printer may count the cancelled receipt, so a step of one goes on from it
// as well as none.
CounterKnowledge knowledge_after_cancel(const std::optional<CounterKnowledge>& known, const CounterReading& before,
                                        const CounterReading& now);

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
// judges every end the printer did not confirm: unchanged, not printed; one higher, printed;
// anything else, or no reading, uncertain. Where the printer confirmed the end, a counter known to
// count that does not say so leaves it uncertain: neither word wins over the other. Otherwise an
// end the printer itself confirmed stands, one it did not is uncertain, and one confirmed by the
// status query alone is printed only with the counter one higher.
EndVerdict judge_end(CounterTrust trust, EndAnswer answer, const std::optional<CounterReading>& before,
                     const std::optional<CounterReading>& after);

// What the print a run cut off had read before it, as its record keeps it: the value, and where
// known the field it was read from and the printer that gave it.
struct CounterOnRecord {
    std::string value;
    std::optional<std::string> field;
    std::optional<std::string> printer;
};

// The verdict on a print that the end of the program cut off, from the counter now: judged only
// on the same field of the same printer as the reading before it; where the record names a field
// or printer that the reading now does not match, or a printer the reading now cannot name, it is
// uncertain.
EndVerdict judge_cut_off(const CounterOnRecord& before, CounterTrust trust, const std::optional<CounterReading>& now);

// Opens the link to the same printer again, after it dropped.
using LinkReopen = std::function<Result<PrinterLink>()>;

// Reads the counter until two readings in a row agree, clearing stray input before each: a single
// reply may be a garbled one or a stray one, and tells nothing alone. A reading that fails is tried
// again, and a link that dropped is opened again once. Nothing when the readings never settle.
std::optional<CounterReading> settled_counter_reading(PrinterLink& link, const LinkReopen& reopen,
                                                      const std::function<std::optional<CounterReading>()>& read_once);

}  // namespace orlenta
