#pragma once
// Elzab printers in the THERMAL protocol: text commands framed by ESC "P" and ESC "\" with a
// two-digit XOR checksum. The printer does not answer a command with its outcome, so every
// command is followed by a status query whose reply carries the error code.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/serial/serial.h"

namespace orlenta {

Bytes thermal_frame(std::string_view command);
// The status query that follows every command; it carries no checksum.
Bytes thermal_status_query();
// CR as <CR>, ESC as <ESC>, printable ASCII as itself, anything else as [XX].
std::string thermal_trace_text(std::string_view bytes);
// The text of the printer's error code; empty for success.
std::string thermal_error_text(std::uint32_t code);
std::string thermal_quantity(std::string_view quantity);
// The printer's letter for one of the six rates; empty for any other text, which has none.
std::string thermal_vat_letter(std::string_view rate);
std::string thermal_cashier_code(std::string_view cashier);
// The receipt number in a reply to "23#s", when it has one that is a number.
std::optional<std::string> thermal_receipt_number(std::string_view reply);
// The name a reading of that number goes by.
inline constexpr const char* THERMAL_COUNTER_FIELD = "23#s/9";

class ElzabThermalDriver final : public FiscalPrinter {
public:
    explicit ElzabThermalDriver(PrinterLink link, std::shared_ptr<CounterRecord> counters = memory_counter_record())
        : link_(std::move(link)), counters_(std::move(counters)) {}

    Result<PrintedReceipt> print_receipt(const Payload& payload, const std::string& cashier,
                                         bool print_buyer) override;
    Result<std::string> status() override;
    std::string trace() const override { return driver_trace(trace_); }
    ReceiptFailure last_failure() const override { return failure_; }
    // "23#s" before a receipt.
    std::optional<CounterReading> read_receipt_counter() override;
    CounterNow read_counter_now() override;
    // Also once a command of a receipt got nothing back at all, or an answer of the ESC protocol:
    // an Elzab in the ESC protocol whose acknowledgement of the opening probe came late is taken
    // for a THERMAL one, and the probe of a new opening tells again.
    bool link_lost() const override { return link_.broken() || unheard_; }

    Status thermal_transact(std::string_view command);
    void thermal_cancel();
    std::optional<std::string> thermal_last_receipt();

private:
    std::vector<std::string> trace_;
    PrinterLink link_;
    // The counter once it settles.
    std::optional<CounterReading> settled_counter();

    ReceiptFailure failure_ = ReceiptFailure::Plain;
    CounterWitness counters_;
    // Whether the last exchange brought a readable error code (0 included).
    bool answered_ = false;
    bool unheard_ = false;
};

}  // namespace orlenta
