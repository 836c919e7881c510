#pragma once
// Elzab printers in their own byte protocol: ESC commands, each acknowledged by ACK or NAK, some
// followed by a reply of fixed length. Cash receipts only, without the buyer's NIP.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/serial/serial.h"

namespace orlenta {

inline constexpr char kEsc = 0x1B;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;
// The VAT table's mark for the exempt rate.
inline constexpr std::uint16_t kElzabExemptRate = 0x4000;
inline constexpr std::size_t kElzabLineRecordSize = 51;
inline constexpr std::size_t kElzabNameSize = 28;

inline constexpr std::string_view kElzabOpenDocumentText = "Drukarka ma w pamieci niedokonczony dokument.";

using ElzabVatTable = std::array<std::uint16_t, 7>;

// Each byte as two upper-case hex digits, separated by single spaces.
std::string hex_text(std::string_view bytes);
Result<ElzabVatTable> esc_parse_vat_table(std::string_view bytes);
// The quantity as an integer without its decimal point and the number of its decimals.
Result<std::pair<std::int64_t, int>> esc_parse_quantity(std::string_view quantity);
Result<std::uint8_t> esc_vat_code(std::string_view rate, const ElzabVatTable& rates);
// Always exactly 28 printable ASCII bytes.
std::string esc_item_name(std::string_view name);
// The first condition of the two status bytes that stops a receipt, or an empty text.
std::string esc_status_text(std::uint8_t byte1, std::uint8_t byte2);

class ElzabEscDriver final : public FiscalPrinter {
public:
    explicit ElzabEscDriver(PrinterLink link) : link_(std::move(link)) {}

    // The cashier and the print-buyer flag mean nothing to this protocol.
    Result<PrintedReceipt> print_receipt(const Payload& payload, const std::string& cashier,
                                         bool print_buyer) override;
    Result<std::string> status() override;
    std::string trace() const override { return driver_trace(trace_); }
    ReceiptFailure last_failure() const override { return failure_; }
    bool link_lost() const override { return link_.broken(); }

    Status esc_send(std::string_view bytes);
    Status esc_wait_ack(milliseconds timeout);
    Result<Bytes> esc_query(char command, std::size_t reply_length);
    Result<std::pair<std::uint8_t, std::uint8_t>> esc_read_flags();
    // Hands the link on (to the THERMAL driver, when the printer did not answer in this
    // protocol); the driver is of no further use.
    PrinterLink take_link() && { return std::move(link_); }

private:
    std::vector<std::string> trace_;
    PrinterLink link_;
    ReceiptFailure failure_ = ReceiptFailure::Plain;
    // Whether the last acknowledgement awaited was a NAK, as opposed to none or an unreadable one.
    bool refused_ = false;
};

}  // namespace orlenta
