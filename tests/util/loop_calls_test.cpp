#include "util/loop_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace orlenta;

namespace {

// An event loop on a thread of its own that can be made to stop taking work, as a loop that has
// returned: what was handed to it then waits in the queue unrun.
class Loop {
public:
    Loop() : thread_([this] { run(); }) {}
    ~Loop() {
        {
            std::lock_guard lock(mu_);
            gone_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    LoopCalls::Post post() {
        return [this](std::function<void()> f) {
            {
                std::lock_guard lock(mu_);
                queue_.push_back(std::move(f));
            }
            cv_.notify_all();
        };
    }
    void pause() {
        std::lock_guard lock(mu_);
        paused_ = true;
    }
    // Waits until something waits in the queue of the paused loop.
    void wait_for_work() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
    }
    // Runs what waits, on the calling thread: a loop that runs one more round.
    void drain() {
        std::deque<std::function<void()>> q;
        {
            std::lock_guard lock(mu_);
            q.swap(queue_);
        }
        for (auto& f : q) f();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return gone_ || (!paused_ && !queue_.empty()); });
            if (gone_) return;
            auto f = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            f();
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool paused_ = false;
    bool gone_ = false;
    std::thread thread_;
};

}  // namespace

TEST(LoopCalls, ACallRunsOnTheLoopAndItsCallerWaitsForIt) {
    Loop loop;
    LoopCalls calls;
    std::thread::id ran_on;
    int value = 0;
    EXPECT_TRUE(calls.call(loop.post(), [&] {
        ran_on = std::this_thread::get_id();
        value = 42;
    }));
    EXPECT_EQ(ran_on, loop.id());
    EXPECT_EQ(value, 42);
}

TEST(LoopCalls, ALoopThatEndedLetsItsCallersGoAndNeverRunsWhatTheyHandedIt) {
    Loop loop;
    LoopCalls calls;
    loop.pause();
    std::atomic<int> ran{0};
    // Two callers wait on a loop that has stopped taking work, as worker threads do when the
    // program's window loop returns under them.
    std::atomic<int> went_on{0};
    std::thread a([&] { went_on += calls.call(loop.post(), [&] { ++ran; }) ? 10 : 1; });
    std::thread b([&] { went_on += calls.call(loop.post(), [&] { ++ran; }) ? 10 : 1; });
    loop.wait_for_work();
    calls.close();
    a.join();
    b.join();
    EXPECT_EQ(went_on, 2);
    // Their closures, run after all (one more round of the loop), no longer reach the callers'
    // work, which has gone with them.
    loop.drain();
    EXPECT_EQ(ran, 0);
    // A call after the end is not handed over at all.
    bool handed = false;
    EXPECT_FALSE(calls.call([&](std::function<void()>) { handed = true; }, [&] { ++ran; }));
    EXPECT_FALSE(handed);
}

TEST(LoopCalls, ACallTheLoopHasBegunIsLetFinishWhenTheLoopEnds) {
    Loop loop;
    LoopCalls calls;
    std::atomic<bool> finished{false};
    // The loop ends while it runs the call: its caller still waits for the call's end, as the
    // call's work lives in the caller's frame.
    EXPECT_TRUE(calls.call(loop.post(), [&] {
        calls.close();
        std::this_thread::yield();
        finished = true;
    }));
    EXPECT_TRUE(finished);
}
