#pragma once
// The task runtime behind the page commands: tasks and their blocking jobs run on a pool that
// starts another thread whenever every thread is busy, so a minutes-long export never holds up
// another command. Idle threads end after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "util/result.h"

namespace orlenta {

class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Lets the work already queued run, then makes the workers end and waits until they have.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues work; a new thread is started when no idle thread is waiting for it.
    void spawn(std::function<void()> work);

    std::size_t threads() const;
    // How much work was ever queued here.
    std::size_t spawned() const;

    // The process-wide runtime, created on first use and never destroyed.
    static BlockingPool& global();

private:
    void worker();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable ended_;
    bool stopping_ = false;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t spawned_ = 0;
    std::chrono::milliseconds keep_alive_;
};

// What a blocking job gives: its own result, or the failure of the job itself (it threw)
// with the runtime's text for that failure.
struct JobFailure {
    std::string text;
};

// Runs a job to its end and turns an escaping exception into a JobFailure.
template <class F>
auto run_blocking_job(F&& job) -> std::variant<decltype(job()), JobFailure> {
    try {
        return job();
    } catch (const std::exception& e) {
        return JobFailure{std::string("job panicked: ") + e.what()};
    } catch (...) {
        return JobFailure{"job panicked"};
    }
}

}  // namespace orlenta
