#include "fiscal/worker/printer_connection.h"

#include <netinet/in.h>

#include <cstring>

#include "fiscal/drivers/elzab_esc.h"
#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "fiscal/network/private_network.h"
#include "fiscal/worker/counter_file.h"
#include "fiscal/worker/nip_footer_file.h"
#include "fiscal/serial/link_open.h"
#include "util/text.h"

namespace orlenta {

namespace {

// Only an IPv4 address of a private range reaches a printer: receipts and the printer's answers
// must not leave the clinic's network, nor go to a service on this computer.
bool private_printer_address(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET) return false;
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    const std::uint32_t ip = ntohl(in.sin_addr.s_addr);
    return is_private_ipv4(static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF));
}

Result<PrinterLink> open_tcp(const FiscalConfig& config, const PrinterOpening& io) {
    const std::string name(trim_unicode(config.host));
    auto addresses = io.resolve(name, config.tcp_port);
    if (!addresses) return fail("Nie znam adresu " + config.host + ": " + addresses.error());
    if (addresses->empty()) return fail("Nie znam adresu " + config.host + ".");
    for (const auto& address : *addresses)
        if (!private_printer_address(address))
            return fail("Adres " + config.host +
                        " prowadzi poza siec lokalna. Drukarka musi miec adres prywatny, np. 192.168.1.50.");
    for (int sweep = 0; sweep < kPrinterConnectSweeps; ++sweep) {
        if (sweep > 0) io.clock->sleep(kPrinterSweepPause);
        for (const auto& address : *addresses)
            if (auto link = io.connect(address, kPrinterConnectTimeout)) return std::move(*link);
    }
    return fail("Drukarka pod adresem " + config.host +
                " nie odpowiada. Jeśli zmieniła adres, użyj „Wyszukaj w sieci” w ustawieniach.");
}

// The port to open: the configured one while the system lists it, else the port of the only
// recognised printer of the configured model, else the configured one all the same.
std::string port_to_open(const FiscalConfig& config, const PrinterOpening& io) {
    for (const auto& name : io.list_serial_ports())
        if (name == config.port) return config.port;
    const auto printers = io.detect_printers();
    const RecognisedPrinter* only = nullptr;
    int matches = 0;
    for (const auto& p : printers)
        if (p.model == config.model) {
            only = &p;
            ++matches;
        }
    return matches == 1 ? only->port : config.port;
}

Result<PrinterLink> open_serial(AppHandle& app, const FiscalConfig& config, bool follow_port,
                                const PrinterOpening& io, std::string& port) {
    port = port_to_open(config, io);
    if (port != config.port && follow_port) {
        // Only the port changes, and only while the file still names the port this open started
        // from: settings saved from the form in the meantime stay as the user left them. A failed
        // save does not keep the printer from printing.
        (void)change_fiscal_config(app, [&](FiscalConfig& saved) {
            if (saved.port != config.port) return false;
            saved.port = port;
            return true;
        });
    }
    auto link = open_serial_port(port, config.baud);
    if (link) return std::move(*link);
    switch (link.error().kind) {
        case SerialOpenError::Kind::NotFound:
            return fail("Nie moge otworzyc portu " + port + ": brak urzadzenia. Sprawdz kabel i numer portu.");
        case SerialOpenError::Kind::PermissionDenied:
            return fail("Nie moge otworzyc portu " + port + ": " + link.error().description +
                        ". Dodaj uzytkownika do grupy dialout (sudo usermod -aG dialout $USER) i zaloguj sie "
                        "ponownie.");
        case SerialOpenError::Kind::Busy:
            return fail("Nie moge otworzyc portu " + port + ": " + link.error().description +
                        ". Port trzyma inny program (konfigurator drukarki, drugi integrator, terminal). Zamknij go i "
                        "sprobuj jeszcze raz.");
        case SerialOpenError::Kind::Other:
            break;
    }
    return fail("Nie moge otworzyc portu " + port + ": " + link.error().description);
}

}  // namespace

Result<PrinterLink> open_printer_port(AppHandle& app, const FiscalConfig& config, bool follow_port,
                                      const PrinterOpening& io, std::string* opened_port) {
    std::string port;
    auto link = config.connection == "network" ? open_tcp(config, io) : open_serial(app, config, follow_port, io, port);
    if (opened_port) *opened_port = port;
    if (link) link->set_clock(io.clock);
    return link;
}

Result<std::unique_ptr<FiscalPrinter>> open_printer(AppHandle& app, const FiscalConfig& config, bool follow_port,
                                                    const PrinterOpening& io) {
    using Printer = std::unique_ptr<FiscalPrinter>;
    if (config.model == "none") return Printer{};
    if (config.model != "posnet" && config.model != "elzab") return fail("Nieznany model drukarki: " + config.model);
    std::string port;
    auto link = open_printer_port(app, config, follow_port, io, &port);
    if (!link) return fail(link.error());
    // What the printer sent before this open (a late answer meant for an earlier run) would be
    // read as the answer to the first command.
    purge_input(*link);
    const std::string key = printer_footer_key(config, port);
    // A link that drops while the driver reads the counter is opened again on the port opened now.
    FiscalConfig again = config;
    if (config.connection != "network") again.port = port;
    auto reopen = [&app, again, io]() -> Result<PrinterLink> {
        auto link = open_again([&] { return open_printer_port(app, again, false, io); }, *io.clock);
        if (link) purge_input(*link);
        return link;
    };
    Printer printer;
    if (config.model == "posnet") {
        printer = std::make_unique<PosnetDriver>(std::move(*link), nip_footer_file_record(app, key),
                                                 counter_file_record(app, "posnet " + key));
    } else {
        auto esc = std::make_unique<ElzabEscDriver>(std::move(*link));
        // Only a printer of the ESC protocol acknowledges its status query; anything else (a NAK,
        // another byte, silence, a failed write) means the THERMAL protocol on the same link.
        if (esc->esc_send(std::string{kEsc, 'T'}) && esc->esc_wait_ack(kElzabProbeTimeout))
            printer = std::move(esc);
        else
            printer = std::make_unique<ElzabThermalDriver>(std::move(*esc).take_link(),
                                                           counter_file_record(app, "thermal " + key));
    }
    printer->set_link_reopen(std::move(reopen));
    return printer;
}

}  // namespace orlenta
