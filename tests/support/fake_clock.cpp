/*
 * Keeps a monotonic count that sleep() and wait_readable() move through advance(), along with the
 * wall time once a test has set one. mu_ is not recursive, so methods let go of it before calling
 * one that takes it.
 */
#include "support/fake_clock.h"

#include <poll.h>

#include <ctime>

#include "support/eventually.h"

namespace orlenta::test {

WallTime FakeClock::wall_now() {
    std::lock_guard lock(mu_);
    return wall_ ? *wall_ : std::chrono::system_clock::now();
}

void FakeClock::advance(Duration d) {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::lock_guard lock(mu_);
    if (wall_) *wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::set_wall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
}

void FakeClock::set_local_hour(std::optional<int> hour) {
    std::lock_guard lock(mu_);
    hour_ = hour;
    hour_set_ = true;
}

std::optional<int> FakeClock::local_hour() {
    {
        std::lock_guard lock(mu_);
        // A flag of its own lets a test set "no hour" as well: nullopt set here is returned, not
        // replaced by the system's hour.
        if (hour_set_) return hour_;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(wall_now());
    std::tm local{};
    if (t < 0 || !::localtime_r(&t, &local)) return std::nullopt;
    return local.tm_hour;
}

void FakeClock::sleep(Duration d) {
    {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
    }
    advance(d);
    // Called without the lock, so the callback may use the clock.
    if (on_sleep) on_sleep(d);
}

std::vector<FakeClock::Duration> FakeClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

bool FakeClock::wait_readable(int fd, std::chrono::milliseconds timeout, IoTraffic traffic) {
    // A cap on the real time one wait may take, in case a peer never settles.
    const auto give_up = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (::poll(&p, 1, 0) > 0) return true;
        LinkPeer* peer = peer_.load();
        if (!peer || peer->settled(traffic.written, traffic.read)) break;
        if (std::chrono::steady_clock::now() > give_up) break;
        if (::poll(&p, 1, 1) > 0) return true;
    }
    // Time moves by the whole timeout, however little real time the loop took.
    advance(timeout);
    return false;
}

}  // namespace orlenta::test
