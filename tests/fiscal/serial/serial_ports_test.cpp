#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fiscal/serial/link_open.h"
#include "fiscal/serial/serial_ports.h"

using namespace orlenta;

namespace {

using Kind = SerialPortInfo::Kind;

SerialPortInfo usb(std::string name, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> maker,
                   std::optional<std::string> product) {
    SerialPortInfo p;
    p.name = std::move(name);
    p.kind = Kind::Usb;
    p.vendor_id = vid;
    p.product_id = pid;
    p.manufacturer = std::move(maker);
    p.product = std::move(product);
    return p;
}

SerialPortInfo plain(std::string name, Kind kind) {
    SerialPortInfo p;
    p.name = std::move(name);
    p.kind = kind;
    return p;
}

}  // namespace

TEST(PrinterDetection, ReadsTheUsbTexts) {
    struct Case {
        const char* what;
        SerialPortInfo port;
        std::optional<std::pair<std::string, std::string>> expected;  // label, model
    };
    const std::vector<Case> cases = {
        {"Posnet in capitals from the maker", usb("/dev/ttyACM0", 0x1424, 0x0200, "POSNET", "Thermal HD"),
         std::pair{"Posnet", "posnet"}},
        {"Posnet in the product only", usb("/dev/ttyACM0", 0x1424, 0x0200, std::nullopt, "Posnet Temo Online"),
         std::pair{"Posnet", "posnet"}},
        {"Posnet wins over Elzab", usb("/dev/ttyACM0", 0x0403, 0x6001, "FTDI", "Posnet / ELZAB adapter"),
         std::pair{"Posnet", "posnet"}},
        {"Elzab with its model", usb("/dev/ttyUSB0", 0x0403, 0x6001, "FTDI", "ELZAB Mera"), std::pair{"Elzab Mera", "elzab"}},
        {"table order, not text order", usb("/dev/ttyUSB0", 0x0403, 0x6001, "Elzab", "K10 z Mera online"),
         std::pair{"Elzab Mera", "elzab"}},
        {"patterns only in the product", usb("/dev/ttyUSB0", 0x0403, 0x6001, "Elzab Mera", "USB Serial Port"),
         std::pair{"Elzab", "elzab"}},
        {"the STM bridge with a model", usb("/dev/ttyACM1", 0x0483, 0x5740, "STMicroelectronics", "Sigma"),
         std::pair{"Elzab Sigma", "elzab"}},
        {"the STM bridge without one", usb("/dev/ttyACM1", 0x0483, 0x5740, "STMicroelectronics", "Virtual COM Port"),
         std::nullopt},
        {"a model word on another vendor", usb("/dev/ttyUSB1", 0x067B, 0x2303, "Prolific Technology Inc.", "Omega"),
         std::nullopt},
        {"a plain USB adapter", usb("/dev/ttyUSB1", 0x1A86, 0x7523, "QinHeng Electronics", "USB Serial"), std::nullopt},
        {"no texts at all", usb("/dev/ttyUSB1", 0x0483, 0x5740, std::nullopt, std::nullopt), std::nullopt},
        {"Unicode lower case: the Kelvin sign is a k", usb("/dev/ttyACM2", 0x0483, 0x5740, "", "\u212A10"),
         std::pair{"Elzab K10", "elzab"}},
        {"Unicode lower case: a dotted capital I is not an i", usb("/dev/ttyACM2", 0x0483, 0x5740, "", "S\u0130GMA"),
         std::nullopt},
        {"bytes that are not UTF-8 around the name", usb("/dev/ttyACM2", 0x0403, 0x6001, "\xFF\xFE" "ELZAB\xC3", "OMEGA\x80"),
         std::pair{"Elzab Omega", "elzab"}},
        {"a PCI card", plain("/dev/ttyS4", Kind::Pci), std::nullopt},
        {"Bluetooth", plain("/dev/rfcomm0", Kind::Bluetooth), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = recognise_printers({c.port});
        if (!c.expected) {
            EXPECT_TRUE(found.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].port, c.port.name) << c.what;
        EXPECT_EQ(found[0].label, c.expected->first) << c.what;
        EXPECT_EQ(found[0].model, c.expected->second) << c.what;
    }
}

TEST(PrinterDetection, KeepsThePortOrderAndSkipsWhatIsNotAUsbPrinter) {
    SerialPortInfo pci_named_posnet = plain("/dev/ttyS0", Kind::Pci);
    pci_named_posnet.manufacturer = "Posnet";
    const std::vector<SerialPortInfo> ports = {
        pci_named_posnet,
        usb("/dev/ttyUSB3", 0x0403, 0x6001, "ELZAB", "Omega"),
        usb("/dev/ttyUSB0", 0x0403, 0x6001, "FTDI", "FT232R USB UART"),
        usb("/dev/ttyACM0", 0x1424, 0x0200, "Posnet", "Thermal XL2"),
    };
    const auto found = recognise_printers(ports);
    EXPECT_EQ(detected_printers_json(found).dump(),
              R"([{"port":"/dev/ttyUSB3","model":"elzab","label":"Elzab Omega"},)"
              R"({"port":"/dev/ttyACM0","model":"posnet","label":"Posnet"}])");
    EXPECT_EQ(detected_printers_json({}).dump(), "[]");
}

TEST(SerialPortList, LeavesOutCallInTwinsOnly) {
    const std::vector<SerialPortInfo> ports = {
        usb("/dev/tty.usbserial-1", 0x0403, 0x6001, "ELZAB", "Mera"),
        plain("/dev/tty.modem", Kind::Other),
        usb("/dev/cu.usbserial-1", 0x0403, 0x6001, "ELZAB", "Mera"),
        plain("/dev/ttyS0", Kind::Other),
        plain("/dev/ttyS0", Kind::Other),
    };
    EXPECT_EQ(shown_port_indexes(ports), (std::vector<std::size_t>{1, 2, 3, 4}));
    // The twin left out is not looked at for printers either.
    const auto found = recognise_printers(ports);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, "/dev/cu.usbserial-1");
}

TEST(SerialPortList, OfThisComputerIsAListOfNames) {
    // Whatever the machine has (often nothing but built-in ports): both never fail, and every
    // printer found sits on a listed port.
    const auto names = list_serial_ports();
    for (const auto& p : detect_printers()) EXPECT_NE(std::ranges::find(names, p.port), names.end()) << p.port;
    EXPECT_TRUE(port_names_json(names).is_array());
}

TEST(SerialPortOpen, RefusesWhatIsNotASerialPortWithoutOpeningIt) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("orlenta-ports-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "by-id-fifo");
    fs::create_symlink("/dev/null", dir / "by-id-null");

    // Every open of these is seen; nobody else opens them.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char* name : {"file", "fifo"}) ASSERT_GE(::inotify_add_watch(watch, (dir / name).c_str(), IN_OPEN), 0);

    std::vector<std::string> paths = {(dir / "file").string(), (dir / "fifo").string(), (dir / "by-id-fifo").string(),
                                      (dir / "by-id-null").string(), dir.string(), "/dev/null", "/dev/zero",
                                      "/dev/tty", "/dev/ptmx", "/dev/console"};
    if (fs::exists("/dev/tty0")) paths.push_back("/dev/tty0");
    for (const auto& path : paths) {
        auto r = open_serial_port(path, 9600);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, SerialOpenError::Kind::Other) << path;
    }
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a path that is not a port was opened";
    ::close(watch);

    // A pseudo-terminal stands in for a port, also behind a link as /dev/serial/by-id has them.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    fs::create_symlink(::ptsname(master), dir / "by-id-port");
    EXPECT_TRUE(open_serial_port((dir / "by-id-port").string(), 9600));
    ::close(master);
    fs::remove_all(dir);
}
