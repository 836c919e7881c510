#pragma once
// Holds a mutex on a thread of its own, as another user would: a std::mutex the test thread
// locked itself must not be tried again from that same thread.
#include <future>
#include <mutex>
#include <thread>

namespace orlenta::test {

class HeldElsewhere {
public:
    explicit HeldElsewhere(std::mutex& mu) {
        std::promise<void> held;
        auto is_held = held.get_future();
        thread_ = std::thread([&mu, &held, gone = release_.get_future()]() mutable {
            std::lock_guard lock(mu);
            held.set_value();
            gone.wait();
        });
        is_held.wait();
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    // Returns once the mutex is free.
    void let_go() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }
    ~HeldElsewhere() { let_go(); }

private:
    std::promise<void> release_;
    std::thread thread_;
};

}  // namespace orlenta::test
