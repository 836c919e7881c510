// The adapters' addresses from getifaddrs, and one probe over a TCP printer link.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "fiscal/drivers/elzab_esc.h"
#include "fiscal/serial/link_open.h"
#include "fiscal/network/network_scan.h"

namespace orlenta {

// The system's list has one entry per address, so an adapter with several addresses appears
// several times under the same name.
std::optional<std::vector<AdapterAddress>> list_adapter_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<AdapterAddress> out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may give an entry without an address, and its family could not be read.
        if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        AdapterAddress a;
        a.name = i->ifa_name;
        // Up and with its link running: the operational state, not only the administrative one.
        a.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
        a.point_to_point = (i->ifa_flags & IFF_POINTOPOINT) != 0;
        if (family == AF_INET) {
            a.ipv4 = true;
            // Copied out instead of read through a cast pointer, which keeps clear of alignment
            // and aliasing trouble.
            sockaddr_in sin{};
            std::memcpy(&sin, i->ifa_addr, sizeof sin);
            // Host byte order is what the masks and shifts of scan_candidates work on.
            a.address = ntohl(sin.sin_addr.s_addr);
            // Stands when the system gives no netmask; scan_candidates then skips the adapter, as
            // 32 is above its limit of 30.
            a.prefix_length = 32;
            if (i->ifa_netmask != nullptr) {
                sockaddr_in mask{};
                std::memcpy(&mask, i->ifa_netmask, sizeof mask);
                a.prefix_length = static_cast<unsigned>(std::popcount(ntohl(mask.sin_addr.s_addr)));
            }
        }
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

// Opens a link of its own for the one request and closes it again before returning, whatever the
// answer was.
bool probe_elzab_printer(std::uint32_t address, std::uint16_t port, const ScanLimits& limits) {
    sockaddr_storage target{};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    // The link opener takes the generic address type, large enough for any family, so the IPv4 one
    // is copied into its start.
    std::memcpy(&target, &sin, sizeof sin);

    auto link = connect_printer_tcp(target, limits.connect_timeout);
    if (!link) return false;
    link->set_clock(limits.clock);
    bool printer = false;
    if (link_write_all(*link, std::string{kEsc, 'T'})) {
        auto answer = read_exact_within(*link, 1, limits.answer_wait);
        // A wait that ran out, or any byte other than ACK, leaves the address out of the results.
        printer = answer && !answer->empty() && (*answer)[0] == kAck;
    }
    ::shutdown(link->fd(), SHUT_RDWR);
    close_link(*link);
    return printer;
}

}  // namespace orlenta
