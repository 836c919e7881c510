#pragma once
// The clock of the tests. Its monotonic time moves only when the test moves it, when the code
// under test sleeps, or when a wait for input finds none: such a wait moves time on by the whole
// wait at once, so an eight-second silence of a printer costs no real time. While the other end
// of the descriptor (a printer simulator) still has bytes to take or answers to give, the wait
// lets real time pass instead, so a normal reply is never mistaken for silence.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "util/clock.h"

namespace orlenta::test {

// The other end of a descriptor the code under test waits on, as far as the clock needs to
// know it.
class LinkPeer {
public:
    virtual ~LinkPeer() = default;
    // True when the peer has taken everything this side wrote, and everything it sent (answers
    // due by now included) has been read by this side.
    virtual bool settled(std::uint64_t link_written, std::uint64_t link_read) = 0;
};

class FakeClock final : public Clock {
public:
    using Duration = std::chrono::steady_clock::duration;

    MonoTime now() override { return MonoTime{} + std::chrono::nanoseconds(ns_.load()); }
    // The system's wall clock until the test sets one (a peer such as the fake cloud checks
    // signed times against the real one); a wall time set here moves with the monotonic time.
    WallTime wall_now() override;
    // Records the sleep, moves time on by it, then calls on_sleep.
    void sleep(Duration d) override;
    // The hour set here; unset, the hour of wall_now() in the local time zone.
    std::optional<int> local_hour() override;
    bool wait_readable(int fd, std::chrono::milliseconds timeout, IoTraffic traffic) override;

    void advance(Duration d);
    void set_wall(WallTime t);
    void set_unix_ms(std::int64_t ms) { set_wall(WallTime{} + std::chrono::milliseconds(ms)); }
    void set_local_hour(std::optional<int> hour);
    void set_peer(LinkPeer* peer) { peer_ = peer; }

    // Time moved on since the clock was made.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ns_.load() - kStart));
    }
    // Every sleep asked for, in order.
    std::vector<Duration> sleeps() const;

    // Called after each sleep has moved the time; it may throw to end a loop under test.
    std::function<void(Duration)> on_sleep;

private:
    static constexpr std::int64_t kStart = 1'000'000'000'000;  // well clear of the epoch
    std::atomic<std::int64_t> ns_{kStart};
    std::atomic<LinkPeer*> peer_{nullptr};
    mutable std::mutex mu_;
    std::optional<WallTime> wall_;
    std::optional<int> hour_;
    bool hour_set_ = false;
    std::vector<Duration> sleeps_;
};

}  // namespace orlenta::test
