// The serial ports as libserialport lists them, with the USB texts the kernel reports for each.
#include <libserialport.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "fiscal/serial/serial_ports.h"
#include "util/text.h"

namespace orlenta {

namespace {

std::optional<std::string> text_of(const char* s) {
    if (s == nullptr) return std::nullopt;
    return std::string(s);
}

struct PortListFree {
    void operator()(sp_port** list) const { sp_free_port_list(list); }
};

}  // namespace

bool is_serial_device(std::uint64_t device_number) {
    const unsigned major_number = major(device_number);
    const unsigned minor_number = minor(device_number);
    // The slave ends of Unix 98 pseudo-terminals; they have no entry in sysfs.
    if (major_number >= 136 && major_number <= 143) return true;
    // /dev/tty, /dev/console, /dev/ptmx, and the virtual consoles /dev/tty0 to /dev/tty63.
    if (major_number == 5 || (major_number == 4 && minor_number < 64)) return false;
    const std::string link =
        "/sys/dev/char/" + std::to_string(major_number) + ":" + std::to_string(minor_number) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string_view subsystem(target, static_cast<std::size_t>(n));
    return subsystem.ends_with("/tty");
}

std::optional<std::vector<SerialPortInfo>> enumerate_serial_ports() {
    sp_port** raw = nullptr;
    if (sp_list_ports(&raw) != SP_OK || raw == nullptr) return std::nullopt;
    const std::unique_ptr<sp_port*, PortListFree> list(raw);
    std::vector<SerialPortInfo> ports;
    for (sp_port** p = raw; *p != nullptr; ++p) {
        const char* name = sp_get_port_name(*p);
        if (name == nullptr) continue;
        SerialPortInfo info;
        info.name = name;
        // The page can neither show nor send back a name that is not UTF-8, so no one could
        // choose such a port.
        if (utf8_lossy(info.name) != info.name) continue;
        switch (sp_get_port_transport(*p)) {
            case SP_TRANSPORT_USB: info.kind = SerialPortInfo::Kind::Usb; break;
            case SP_TRANSPORT_BLUETOOTH: info.kind = SerialPortInfo::Kind::Bluetooth; break;
            // A built-in or PCI card port; the library does not tell them apart.
            default: info.kind = SerialPortInfo::Kind::Other; break;
        }
        if (info.kind == SerialPortInfo::Kind::Usb) {
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                info.vendor_id = static_cast<std::uint16_t>(vid);
                info.product_id = static_cast<std::uint16_t>(pid);
            }
            info.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
            info.product = text_of(sp_get_port_usb_product(*p));
            info.serial_number = text_of(sp_get_port_usb_serial(*p));
        }
        ports.push_back(std::move(info));
    }
    return ports;
}

}  // namespace orlenta
