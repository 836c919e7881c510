#pragma once
// An Elzab printer in its ESC byte protocol over a pseudo-terminal or loopback TCP. It checks the
// layout of every command and the order of a receipt's commands, notes each fault in errors(),
// and keeps the receipts it printed. Fault names: "T", "U", "D1", "!", "line", "total", "$".
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/printers/printer_sim.h"

namespace orlenta::test {

struct ElzabLine {
    std::string name;  // all 28 bytes, padding included
    std::uint32_t quantity = 0;
    int decimals = 0;
    std::uint32_t unit = 0;
    int vat_code = 0;
    std::uint32_t value = 0;
};

struct ElzabPrinted {
    std::vector<ElzabLine> lines;
    std::uint32_t total = 0;
};

class ElzabSim final : public PrinterSim {
public:
    ElzabSim(SimTransport transport, FakeClock* clock, SimTcpAddress at = {});
    ~ElzabSim() override { stop(); }

    std::vector<std::string> commands();
    std::vector<ElzabPrinted> printed();
    std::vector<std::string> errors();
    bool receipt_open();

    // What someone at the printer does with a receipt left open: it is cancelled, nothing printed.
    void cancel_open_receipt();

    // Set before the driver asks.
    std::uint8_t status1 = 0;
    // Whether status byte 1 says so (bit 0x02) while a receipt is open, as a printer does.
    bool reports_open_document = false;
    std::uint8_t status2 = 0;
    std::array<std::uint16_t, 7> vat_rates{2300, 800, 500, 0x4000, 0, 0, 0};

protected:
    std::vector<SimRequest> take_requests(std::string& buffer) override;
    std::string answer(const SimRequest& request) override;
    std::string refusal(const SimRequest& request, const std::string& code) override;

private:
    std::vector<std::string> commands_;
    std::vector<std::string> errors_;
    std::vector<ElzabPrinted> printed_;
    bool open_ = false;
    bool total_sent_ = false;
    ElzabPrinted current_;
};

}  // namespace orlenta::test
