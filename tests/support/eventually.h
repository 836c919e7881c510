#pragma once
// How the tests wait: for a condition, never for a fixed time, and never longer than a limit.
// Every limit is multiplied by ORLENTA_TEST_TIME_FACTOR (default 1), so that a slow or busy
// machine can be given more time without any test changing. A condition that holds early ends
// the wait early: the limit only says when to give up.
#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace orlenta::test {

// ORLENTA_TEST_TIME_FACTOR; a missing, unreadable or non-positive value counts as 1.
inline double time_factor() {
    static const double factor = [] {
        const char* text = std::getenv("ORLENTA_TEST_TIME_FACTOR");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        const double f = std::strtod(text, &end);
        return *end == '\0' && std::isfinite(f) && f > 0 ? f : 1.0;
    }();
    return factor;
}

// A limit as this machine gets it.
inline std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration limit) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * time_factor());
}

// Checks `condition` until it holds, at most for the (scaled) limit; answers whether it held.
// The checks come quickly at first and then every 20 ms.
template <class Condition>
    requires std::invocable<Condition&>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    std::chrono::milliseconds pause(1);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Whether the future has its value (or exception) within the (scaled) limit.
template <class T>
bool eventually(const std::future<T>& future, std::chrono::steady_clock::duration limit) {
    return future.wait_for(scaled(limit)) == std::future_status::ready;
}
template <class T>
bool eventually(const std::shared_future<T>& future, std::chrono::steady_clock::duration limit) {
    return future.wait_for(scaled(limit)) == std::future_status::ready;
}

// Whether the thread (its id from gettid()) sleeps in a futex wait, as a thread does that waits
// for a held mutex or on a condition variable: the condition for "it has come to the wait".
inline bool asleep_in_a_wait(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

}  // namespace orlenta::test
