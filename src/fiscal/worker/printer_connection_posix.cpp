/*
 * Builds the set of functions a printer is opened with, forwarding serial port listing, printer
 * detection and TCP connecting to shared code and supplying host name lookup through the system
 * resolver.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "fiscal/serial/link_open.h"
#include "fiscal/worker/printer_connection.h"
#include "fiscal/serial/serial_ports.h"
#include "util/file_io.h"

namespace orlenta {

namespace {

Result<std::vector<sockaddr_storage>> resolve_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // With EAI_SYSTEM the real cause is in errno, so it is read here before another call can
    // overwrite it.
    if (rc != 0) return fail(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
    std::vector<sockaddr_storage> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage s{};
        // Copied out because freeaddrinfo releases the whole list. The port is already inside each
        // address, as getaddrinfo received it as the service.
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        out.push_back(s);
    }
    ::freeaddrinfo(found);
    return out;
}

}  // namespace

PrinterOpening system_printer_opening() {
    PrinterOpening io;
    io.list_serial_ports = [] { return list_serial_ports(); };
    io.detect_printers = [] {
        std::vector<RecognisedPrinter> out;
        for (auto& p : detect_printers()) out.push_back({std::move(p.port), std::move(p.model)});
        return out;
    };
    io.resolve = resolve_host;
    io.connect = [](const sockaddr_storage& address, milliseconds timeout) { return connect_printer_tcp(address, timeout); };
    return io;
}

}  // namespace orlenta
