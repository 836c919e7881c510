#pragma once
// A printer with a step of the test's own at the start of every print: a test can cut a print
// off there, fill a disk or let the program's end begin while the receipt is on its way.
#include <functional>
#include <memory>
#include <string>

#include "fiscal/drivers/fiscal_printer.h"

namespace orlenta::test {

class SteppedPrinter final : public FiscalPrinter {
public:
    SteppedPrinter(std::unique_ptr<FiscalPrinter> inner, std::function<void(const Payload&)> step)
        : inner_(std::move(inner)), step_(std::move(step)) {}
    Result<PrintedReceipt> print_receipt(const Payload& payload, const std::string& cashier, bool print_buyer) override {
        step_(payload);
        return inner_->print_receipt(payload, cashier, print_buyer);
    }
    Result<std::string> status() override { return inner_->status(); }
    std::string trace() const override { return inner_->trace(); }
    ReceiptFailure last_failure() const override { return inner_->last_failure(); }
    // It reads no counter: a print it cuts off has none on record.
    bool link_lost() const override { return inner_->link_lost(); }

private:
    std::unique_ptr<FiscalPrinter> inner_;
    std::function<void(const Payload&)> step_;
};

}  // namespace orlenta::test
