#pragma once
// The serial ports of this computer and the fiscal printers recognised on them. Recognition
// works only from the texts and the vendor number the system reports for each port: no port is
// opened and no device is asked anything, so both operations are quick enough for the window
// thread.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta {

// One port as the system's enumeration reports it.
struct SerialPortInfo {
    enum class Kind { Usb, Pci, Bluetooth, Other };
    std::string name;  // what opens it: a device path here
    Kind kind = Kind::Other;
    // USB ports only.
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

struct DetectedPrinter {
    std::string port;
    std::string label;
    std::string model;  // the FiscalConfig model that fits: "posnet" or "elzab"
};

struct PrinterModelPattern {
    std::string_view pattern;  // looked for in the lower-cased product text
    std::string_view word;
};

// Searched in this order; the first pattern found gives the model word.
inline constexpr PrinterModelPattern PRINTER_MODEL_PATTERNS[] = {
    {"mera", "Mera"}, {"omega", "Omega"}, {"sigma", "Sigma"}, {"k10", "K10"}};

// The vendor number that counts as an Elzab device when the product text names a model.
inline constexpr std::uint16_t ELZAB_BRIDGE_VENDOR_ID = 0x0483;

// The system's serial ports in its own order, or nothing when they cannot be listed.
std::optional<std::vector<SerialPortInfo>> enumerate_serial_ports();

// The indexes of the enumerated ports that are shown: a "/dev/tty.X" call-in device is left out
// when its "/dev/cu.X" twin is listed too; every other port stays, repeats included.
std::vector<std::size_t> shown_port_indexes(const std::vector<SerialPortInfo>& ports);

// The printers recognised among the ports, in their order.
std::vector<DetectedPrinter> recognise_printers(const std::vector<SerialPortInfo>& ports);

// Whether the character device with this number is a serial port: a device of the tty
// subsystem that is not a virtual console, the controlling terminal, the console or the
// pseudo-terminal master, or a pseudo-terminal's slave end (which stands in for a port in
// tests and in serial-over-network tools). Looked up without opening anything.
bool is_serial_device(std::uint64_t device_number);

// Both never fail: ports that cannot be listed give an empty list.
std::vector<std::string> list_serial_ports();
std::vector<DetectedPrinter> detect_printers();

// Keys in the order port, model, label.
nlohmann::ordered_json detected_printer_json(const DetectedPrinter& p);
nlohmann::ordered_json port_names_json(const std::vector<std::string>& names);
nlohmann::ordered_json detected_printers_json(const std::vector<DetectedPrinter>& printers);

// Unicode lower case (full mapping), for comparing device texts; bytes that are not UTF-8 are
// read as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace orlenta
