#pragma once
// What the job service sees of a fiscal printer, whatever protocol it speaks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/drivers/receipt.h"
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
    // receipt; none from a driver that reads no number, or when the printer gave none. The next
    // print_receipt judges an end that the printer does not confirm by it.
    virtual std::optional<std::string> read_receipt_counter() { return std::nullopt; }
};

// What a failure after the closing command was sent is reported as: the receipt may have printed.
std::string uncertain_receipt_text(std::string_view receipt_number, std::string_view cause);

// What an unconfirmed end is reported as when the printer's receipt counter did not move.
std::string not_printed_receipt_text(std::string_view receipt_number, std::string_view cause,
                                     std::string_view counter);

// What the printer's receipt counter, read before a receipt and again after an end it did not
// confirm, says of that receipt: unchanged, nothing was printed; exactly one higher, it was;
// anything else (no number, not a number, a larger step, one that went down) tells nothing.
enum class CounterVerdict { NotPrinted, Printed, Unknown };
CounterVerdict judge_receipt_counter(const std::optional<std::string>& before, const std::optional<std::string>& after);

// How long a driver lets an answer that came too late arrive, after an end the printer did not
// confirm, before it drops whatever waits and reads the counter.
inline constexpr std::chrono::milliseconds LATE_ANSWER_GRACE{3000};

// A driver's reading of the counter before a receipt, kept until that receipt is printed: the
// counter's value, and the trace lines of the reading, which belong to the receipt's trace.
struct CounterBefore {
    std::optional<std::string> value;
    std::vector<std::string> trace;
};

// After an end the printer did not confirm: an answer that is late yet may still come is let in
// for LATE_ANSWER_GRACE and dropped with whatever else waits (its bytes go to the trace), so that
// none of it is read as the answer to what the driver asks next.
void let_late_answer_in(PrinterLink& link, std::vector<std::string>& trace,
                        std::string (*printable)(std::string_view));

// The outcome of a receipt whose end the printer did not confirm (`cause`), from its counter
// before the receipt and now: printed with the new number, not printed, or uncertain.
// `failure` is set to what a failed outcome leaves behind.
Result<PrintedReceipt> settle_unconfirmed_end(std::string_view receipt_number, std::string_view cause,
                                              const std::optional<std::string>& before,
                                              const std::optional<std::string>& now, PrintedReceipt printed,
                                              ReceiptFailure& failure);

// Whether a receipt may still be open on the printer: so it is when the program starts (a run
// before it may have ended in the middle of a receipt) and from a receipt's first command until
// the printer has answered its end or its cancellation. The next receipt cancels it first, or
// it would meet an open receipt and fail. One printer is used at a time, under the printer lock.
bool receipt_may_be_open();
void note_receipt_may_be_open(bool open);

}  // namespace orlenta
