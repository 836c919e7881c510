#pragma once
// Opening a printer link: a serial port by its system name, or a TCP connection with a time
// limit. Choosing which one, following a moved port and the messages belong to the caller.
#include <cstdint>
#include <expected>
#include <string>
#include <sys/socket.h>

#include "fiscal/serial/serial.h"

namespace orlenta {

struct SerialOpenError {
    // PermissionDenied: this user may not open the port. Busy: another program holds the port
    // exclusively, as this program holds it too.
    enum class Kind { NotFound, PermissionDenied, Busy, Other };
    Kind kind = Kind::Other;
    std::string description;
};

// The kind of a failure to open a port, by the system's error number.
SerialOpenError::Kind serial_open_failure_kind(int error_number);

// Opens the port raw at `baud`, 8 data bits, no parity, 1 stop bit, no flow control. On this
// platform the name is a device path (/dev/ttyUSB0, a pseudo-terminal).
std::expected<PrinterLink, SerialOpenError> open_serial_port(const std::string& name, std::uint32_t baud);

// Connects within `connect_timeout`, with no-delay on and the link's read and write time limits;
// a failure is the system's own text.
Result<PrinterLink> connect_printer_tcp(const sockaddr_storage& address, milliseconds connect_timeout);

}  // namespace orlenta
