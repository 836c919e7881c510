#include "util/blocking_pool.h"

#include <cstdio>

#include "util/threads.h"

namespace orlenta {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // A worker touches the pool only while it holds the lock, and its last act is to count
    // itself out and signal under it: once the count is zero no worker uses the pool again.
    ended_.wait(lock, [this] { return threads_ == 0; });
}

BlockingPool& BlockingPool::global() {
    // Never destroyed: worker threads may still run when the process ends.
    static auto* pool = new BlockingPool();
    return *pool;
}

void BlockingPool::spawn(std::function<void()> work) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(work));
    ++spawned_;
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    if (auto st = spawn_detached(2 * MIB, "blocking", [this] { worker(); }); !st) {
        // Without a new thread the work waits for a busy one to finish.
        std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", st.error().c_str());
        std::lock_guard again(mu_);
        --threads_;
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

std::size_t BlockingPool::spawned() const {
    std::lock_guard lock(mu_);
    return spawned_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        const bool got = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!got || queue_.empty()) {
            --threads_;
            ended_.notify_all();
            return;
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "blocking pool: work failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "blocking pool: work failed\n");
        }
        lock.lock();
    }
}

}  // namespace orlenta
