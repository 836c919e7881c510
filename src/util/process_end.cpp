#include "util/process_end.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orlenta {

namespace {

// Never destroyed: writers on other threads may still hold it when the process ends.
std::shared_mutex& gate() {
    static auto* g = new std::shared_mutex;
    return *g;
}

std::atomic<bool> ENDING{false};
// Set as soon as the end begins, before the work that must not be cut off is finished.
std::atomic<bool> END_BEGUN{false};

struct Finishers {
    std::mutex mu;
    std::vector<std::function<void()>> list;
};

Finishers& finishers() {
    static auto* f = new Finishers;
    return *f;
}

[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

FileWriteScope::FileWriteScope() {
    // Checked before taking the lock as well, so that a stream of writers cannot keep the
    // ending thread waiting.
    if (ENDING.load()) park();
    gate().lock_shared();
    if (ENDING.load()) {
        gate().unlock_shared();
        park();
    }
}

FileWriteScope::~FileWriteScope() { gate().unlock_shared(); }

void before_process_end(std::function<void()> finish) {
    auto& f = finishers();
    std::lock_guard lock(f.mu);
    f.list.push_back(std::move(finish));
}

namespace {

// Lets the writes in flight finish, starts no new one and ends the process.
[[noreturn]] void stop_writes_and_exit(int code) {
    ENDING.store(true);
    gate().lock();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

void end_process(int code) {
    END_BEGUN.store(true);
    // Two threads may end the process at once; the second waits here until the first has.
    static std::once_flag once;
    std::call_once(once, [code] {
        // Work that does not finish in time is cut off rather than keep the process for ever. A
        // process that cannot start one more thread ends without that bound.
        try {
            std::thread([code] {
                std::this_thread::sleep_for(PROCESS_END_LIMIT);
                stop_writes_and_exit(code);
            }).detach();
        } catch (const std::system_error&) {
        }
        std::vector<std::function<void()>> list;
        {
            auto& f = finishers();
            std::lock_guard lock(f.mu);
            list = f.list;
        }
        for (const auto& finish : list) finish();
    });
    stop_writes_and_exit(code);
}

bool process_ending() { return END_BEGUN.load(); }

}  // namespace orlenta
