#pragma once
// The one clock of the program: monotonic time for deadlines and ages, wall-clock time for what
// is written down or sent, sleeps, the local hour, and waits for input on a descriptor. Code
// that waits or measures takes a Clock, so a test can run hours of waiting in no time with the
// fake one; the program passes system_clock().
#include <chrono>
#include <cstdint>
#include <optional>

namespace orlenta {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// What one side has written to a descriptor and read from it so far. The system clock does not
// need it; a fake one asks the other end whether anything is still on its way before it lets a
// whole wait go by at once.
struct IoTraffic {
    std::uint64_t written = 0;
    std::uint64_t read = 0;
};

class Clock {
public:
    virtual ~Clock() = default;

    virtual MonoTime now() = 0;
    virtual WallTime wall_now() = 0;
    virtual void sleep(std::chrono::steady_clock::duration d) = 0;
    // The hour (0 to 23) of the local time now, daylight saving included; none when the clock is
    // before 1970 or the local time cannot be worked out.
    virtual std::optional<int> local_hour() = 0;
    // Waits at most `timeout` for the descriptor to have input (or a hang-up); true when it has.
    virtual bool wait_readable(int fd, std::chrono::milliseconds timeout, IoTraffic traffic) = 0;

    // Whole seconds and milliseconds of the wall clock since 1970-01-01 UTC (negative before it).
    std::int64_t unix_seconds();
    std::int64_t unix_ms();
};

// The system's clocks, sleeps and poll.
Clock& system_clock();

}  // namespace orlenta
