#include "util/process_end.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace orlenta {

namespace {

// Never destroyed: writers on other threads may still hold it when the process ends.
std::shared_mutex& gate() {
    static auto* g = new std::shared_mutex;
    return *g;
}

std::atomic<bool> ENDING{false};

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

void end_process(int code) {
    // Two threads may end the process at once; the second waits here until the first has.
    static std::once_flag once;
    std::call_once(once, [] {
        ENDING.store(true);
        gate().lock();
    });
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orlenta
