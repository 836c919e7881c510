#pragma once
// What the job service sees of a fiscal printer, whatever protocol it speaks.
#include <optional>
#include <string>

#include "fiscal/drivers/receipt.h"
#include "util/result.h"

namespace orlenta {

struct PrintedReceipt {
    std::string summary;
    // The receipt number read back after printing, when the printer gave one.
    std::optional<std::string> number;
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
};

}  // namespace orlenta
