// The system clock: the C++ clocks, localtime_r and poll.
#include <poll.h>

#include <ctime>
#include <thread>

#include "util/clock.h"

namespace orlenta {

namespace {

class SystemClock final : public Clock {
public:
    MonoTime now() override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() override { return std::chrono::system_clock::now(); }
    void sleep(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }

    std::optional<int> local_hour() override {
        const std::time_t now = std::chrono::system_clock::to_time_t(wall_now());
        // A clock set before 1970, or a failed conversion (-1), gives no hour.
        if (now < 0) return std::nullopt;
        std::tm local{};
        if (!::localtime_r(&now, &local)) return std::nullopt;
        return local.tm_hour;
    }

    bool wait_readable(int fd, std::chrono::milliseconds timeout, IoTraffic) override {
        pollfd p{fd, POLLIN, 0};
        // True also when the other end has hung up or the descriptor has an error, so the read
        // that follows may give no data. False covers an interrupted wait as well as a timeout, so
        // a caller with a deadline checks the time itself.
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }
};

}  // namespace

std::int64_t Clock::unix_seconds() {
    // The cast drops the fraction: 1999 ms after the epoch gives 1.
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

Clock& system_clock() {
    // Never destroyed: background threads may still read it while the process ends.
    static auto* clock = new SystemClock;
    return *clock;
}

}  // namespace orlenta
