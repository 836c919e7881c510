#pragma once
// A link clock for tests: a wait for input that finds none moves time on by the whole wait at
// once, so an eight-second silence costs no real time. While the printer simulator at the other
// end still has bytes to take or answers to give, the wait lets real time pass instead, so a
// normal reply is never mistaken for silence.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "fiscal/serial/serial.h"

namespace orlenta::test {

// The other end of a link, as far as the clock needs to know it.
class LinkPeer {
public:
    virtual ~LinkPeer() = default;
    // True when the peer has taken everything the link wrote, and everything it sent (answers due
    // by now included) has been read by the link.
    virtual bool settled(std::uint64_t link_written, std::uint64_t link_read) = 0;
};

class FakeLinkClock final : public LinkClock {
public:
    LinkTime now() override { return LinkTime{} + std::chrono::nanoseconds(ns_.load()); }
    bool wait_readable(const PrinterLink& link, milliseconds timeout) override;

    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    void set_peer(LinkPeer* peer) { peer_ = peer; }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ns_.load() - kStart));
    }

private:
    static constexpr std::int64_t kStart = 1'000'000'000'000;  // well clear of the epoch
    std::atomic<std::int64_t> ns_{kStart};
    std::atomic<LinkPeer*> peer_{nullptr};
};

}  // namespace orlenta::test
