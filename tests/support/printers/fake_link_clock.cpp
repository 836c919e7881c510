#include "support/printers/fake_link_clock.h"

#include <poll.h>

namespace orlenta::test {

bool FakeLinkClock::wait_readable(const PrinterLink& link, milliseconds timeout) {
    // A cap on the real time one wait may take, in case a peer never settles.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd p{link.fd(), POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, 0) > 0) return true;
        LinkPeer* peer = peer_.load();
        if (!peer || peer->settled(link.bytes_written(), link.bytes_read())) break;
        if (std::chrono::steady_clock::now() > give_up) break;
        if (::poll(&p, 1, 1) > 0) return true;
    }
    advance(timeout);
    return false;
}

}  // namespace orlenta::test
