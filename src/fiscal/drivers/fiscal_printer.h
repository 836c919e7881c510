#pragma once
// What the job service sees of a fiscal printer, whatever protocol it speaks.
#include <optional>
#include <string>
#include <string_view>

#include "fiscal/drivers/receipt.h"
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
};

// What a failure after the closing command was sent is reported as: the receipt may have printed.
std::string uncertain_receipt_text(std::string_view receipt_number, std::string_view cause);

// Whether a receipt may still be open on the printer: so it is when the program starts (a run
// before it may have ended in the middle of a receipt) and from a receipt's first command until
// the printer has answered its end or its cancellation. The next receipt cancels it first, or
// it would meet an open receipt and fail. One printer is used at a time, under the printer lock.
bool receipt_may_be_open();
void note_receipt_may_be_open(bool open);

}  // namespace orlenta
