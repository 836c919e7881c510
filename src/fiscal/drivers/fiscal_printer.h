#pragma once
// What the job service sees of a fiscal printer, whatever protocol it speaks.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/drivers/receipt.h"
#include "fiscal/drivers/receipt_counter.h"
#include "fiscal/serial/serial.h"
#include "util/result.h"

namespace orlenta {

struct PrintedReceipt {
    std::string summary;
    // The receipt number read back after printing, when the printer gave one.
    std::optional<std::string> number;
};

// What a receipt that print_receipt could not print leaves behind.
enum class ReceiptFailure {
    // Refused or cut short before the printer could print it: ordering it again is safe.
    Plain,
    // The closing command went out and no readable answer came back: the printer may have
    // printed it. Someone must look at the printer before it is ordered again.
    Uncertain,
    // The footer may still hold an earlier buyer's NIP and could not be replaced, so nothing was
    // printed under it.
    FooterNotCleared,
};

// Puts on record the reading a receipt's end will be judged by, or none once it is void. A failure
// keeps the receipt from beginning (again): a record that kept a void reading would settle a print
// cut off by it.
using CounterNote = std::function<Status(const std::optional<CounterReading>&)>;

// The counter as a reading with no receipt under way shows it.
struct CounterNow {
    std::optional<CounterReading> reading;
    CounterTrust trust = CounterTrust::Unknown;
};

// A driver owns its link (closed when the driver goes) and the trace of its last operation.
// One thread at a time uses it; the caller reads trace() after every operation, whatever its
// outcome.
class FiscalPrinter {
public:
    virtual ~FiscalPrinter() = default;
    virtual Result<PrintedReceipt> print_receipt(const Payload& payload, const std::string& cashier,
                                                 bool print_buyer) = 0;
    virtual Result<std::string> status() = 0;
    virtual std::string trace() const = 0;
    // What the last print_receipt that failed leaves behind.
    virtual ReceiptFailure last_failure() const { return ReceiptFailure::Plain; }
    // The printer's last receipt number, read with the driver's own command just before a
    // receipt, once a receipt that an earlier run left open is cancelled (a printer may count the
    // cancelled one); none from a driver that reads no number, or when the readings did not
    // settle. The next print_receipt judges its end by it.
    virtual std::optional<CounterReading> read_receipt_counter() { return std::nullopt; }
    // The counter now, with nothing cancelled first, and what is known of it: what settles a print
    // that the end of the program cut off.
    virtual CounterNow read_counter_now() { return {}; }
    // The link dropped (the printer hung up, a write failed): the printer is reached again only
    // through a new one.
    virtual bool link_lost() const { return false; }
    // How the driver opens its link again where it dropped while it reads the counter.
    void set_link_reopen(LinkReopen reopen) { reopen_ = std::move(reopen); }
    // Where the reading before the next receipt is kept beside its print, told when a cancel
    // after it makes it void and when it is taken again; none to tell when not set.
    void set_counter_note(CounterNote note) { note_ = std::move(note); }

protected:
    LinkReopen reopen_;
    CounterNote note_;
};

// What a failure after the closing command was sent is reported as: the receipt may have printed.
std::string uncertain_receipt_text(std::string_view receipt_number, std::string_view cause);

// What an unconfirmed end is reported as when the printer's receipt counter did not move.
std::string not_printed_receipt_text(std::string_view receipt_number, std::string_view cause,
                                     std::string_view counter);

// What an end the printer confirmed is reported as when its receipt counter, known to count, does
// not say it printed.
std::string unconfirmed_by_counter_text(std::string_view receipt_number, std::string_view counter);

// How long a driver lets an answer that came too late arrive, after an end the printer did not
// confirm, before it drops whatever waits and reads the counter.
inline constexpr std::chrono::milliseconds LATE_ANSWER_GRACE{3000};

// A driver's reading of the counter before a receipt, kept until that receipt is printed: the
// reading, what was known of it, and the trace lines of the reading, which belong to the
// receipt's trace.
struct CounterBefore {
    bool taken = false;  // whether the counter was read before this receipt at all
    std::optional<CounterReading> reading;
    CounterTrust trust = CounterTrust::Unknown;
    std::vector<std::string> trace;
};

// What a driver that reads its printer's receipt counter keeps of it: the record of what the
// counter has shown, and the reading before the receipt under way.
class CounterWitness {
public:
    explicit CounterWitness(std::shared_ptr<CounterRecord> record) : record_(std::move(record)) {}

    // A reading with no receipt under way: what is known of it, the record brought up to date.
    CounterNow now(const std::optional<CounterReading>& reading);
    // Before a receipt: a receipt that an earlier run left open is cancelled first (a printer that
    // counts a cancelled receipt has counted it by then), then the counter is read; the reading and
    // the trace lines it took are kept for the receipt. The reading, if any.
    std::optional<CounterReading> read_before(std::vector<std::string>& trace, const std::function<void()>& cancel,
                                              const std::function<std::optional<CounterReading>()>& settled);
    // A cancel after the reading before the receipt, before the receipt begins (again): a printer
    // that counts a cancelled receipt moves its counter, so the reading is void, on record too,
    // before the cancel goes out, and is taken again after it. Fails, with nothing sent, when the
    // record cannot be told that the reading is void.
    Status cancel_after_reading(CounterBefore& before, const std::function<void()>& cancel,
                                const std::function<std::optional<CounterReading>()>& settled, const CounterNote& note);
    // The reading before the receipt being printed; it counts for that receipt alone.
    CounterBefore take_before() { return std::exchange(before_, {}); }
    bool before_taken() const { return before_.taken; }
    // The verdict on an end, the record brought up to date with the reading after it.
    EndVerdict judge(const CounterBefore& before, EndAnswer answer, const std::optional<CounterReading>& after);

private:
    std::shared_ptr<CounterRecord> record_;
    CounterBefore before_;
};

// The outcome of a receipt from the verdict on its end; `cause` is the end's failure when the
// printer did not confirm it. `failure` is set to what a failed outcome leaves behind.
Result<PrintedReceipt> end_outcome(const EndVerdict& verdict, EndAnswer answer, std::string_view cause,
                                   const CounterBefore& before, const std::optional<CounterReading>& after,
                                   std::string_view receipt_number, PrintedReceipt printed, ReceiptFailure& failure);

// After an end the printer did not confirm: an answer that is late yet may still come is let in
// for LATE_ANSWER_GRACE and dropped with whatever else waits (its bytes go to the trace), so that
// none of it is read as the answer to what the driver asks next.
void let_late_answer_in(PrinterLink& link, std::vector<std::string>& trace,
                        std::string (*printable)(std::string_view));

// Whether a receipt may still be open on the printer: so it is when the program starts (a run
// before it may have ended in the middle of a receipt) and from a receipt's first command until
// the printer has answered its end or its cancellation. The next receipt cancels it first, or
// it would meet an open receipt and fail. One printer is used at a time, under the printer lock.
bool receipt_may_be_open();
void note_receipt_may_be_open(bool open);

}  // namespace orlenta
