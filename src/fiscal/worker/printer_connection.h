#pragma once
// Opening the configured fiscal printer: its link over TCP or a serial port (following a USB
// printer that came back on another port) and the driver for its protocol.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fiscal/worker/fiscal_config.h"
#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/serial/serial.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

// A printer recognised on a serial port by what the system tells of the port.
struct RecognisedPrinter {
    std::string port;
    std::string model;  // a FiscalConfig model: "posnet" or "elzab"
};

// What opening a printer asks of the system. Tests put printer simulators behind these.
struct PrinterOpening {
    std::function<std::vector<std::string>()> list_serial_ports;
    std::function<std::vector<RecognisedPrinter>()> detect_printers;
    // The addresses of a host name or address literal with a TCP port, in the resolver's order,
    // or the resolver's error text.
    std::function<Result<std::vector<sockaddr_storage>>(const std::string& host, std::uint16_t port)> resolve;
    std::function<Result<PrinterLink>(const sockaddr_storage& address, milliseconds timeout)> connect;
    // The clock of the pause between sweeps and of the opened link.
    Clock* clock = &system_clock();
};

// The system's ports, resolver and sockets.
PrinterOpening system_printer_opening();

inline constexpr milliseconds kPrinterConnectTimeout{3000};
inline constexpr int kPrinterConnectSweeps = 2;
inline constexpr milliseconds kPrinterSweepPause{500};
inline constexpr milliseconds kElzabProbeTimeout{1500};
// How often, and how far apart, a link that dropped is tried again before the printer counts as
// gone: long enough for a cable pulled and put back, or a USB printer found again.
inline constexpr int kReopenAttempts = 6;
inline constexpr milliseconds kReopenPause{500};

// `open` tried again, kReopenPause apart on `clock`, until it succeeds or kReopenAttempts are spent.
template <class Open>
auto open_again(const Open& open, Clock& clock) {
    auto opened = open();
    for (int attempt = 1; !opened && attempt < kReopenAttempts; ++attempt) {
        clock.sleep(kReopenPause);
        opened = open();
    }
    return opened;
}

// The link to the configured printer, or the one message for the user. With `follow_port`, a
// printer found on another serial port is saved there in fiscal.json. `opened_port`, when given,
// gets the serial port opened (empty for a network printer).
Result<PrinterLink> open_printer_port(AppHandle& app, const FiscalConfig& config, bool follow_port,
                                      const PrinterOpening& io, std::string* opened_port = nullptr);

// The driver on an open link to the configured printer; null for the model "none", which opens
// nothing. An Elzab printer that does not acknowledge ESC "T" speaks the THERMAL protocol.
Result<std::unique_ptr<FiscalPrinter>> open_printer(AppHandle& app, const FiscalConfig& config, bool follow_port,
                                                    const PrinterOpening& io = system_printer_opening());

}  // namespace orlenta
