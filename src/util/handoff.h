#pragma once
// The one way two threads of a pipeline hand items over: one producer puts items in, in order, and
// one consumer takes them out in batches. The waiting items are bounded (so memory stays bounded
// whatever the input holds), a waiting consumer is woken only once enough has come (waking a
// thread costs the producer a system call), and the items the consumer is done with can go back
// to the producer for reuse, keeping the room of their buffers.
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace orlenta {

struct HandoffLimits {
    // The producer waits while this many items wait, or while they weigh this much; a single
    // item always gets in.
    std::size_t max_items = 1;
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    // A waiting consumer is woken once this many items wait, or they weigh this much, or the
    // producer has finished.
    std::size_t wake_items = 1;
    std::size_t wake_bytes = std::numeric_limits<std::size_t>::max();
    // Items the consumer is done with that go back for reuse: at most this many, and only those
    // that weigh no more than this.
    std::size_t reuse_items = 0;
    std::size_t reuse_max_bytes = 0;
};

// Items weigh nothing unless the hand-off is given a scale.
struct Weightless {
    template <class T>
    std::size_t operator()(const T&) const {
        return 0;
    }
};

template <class T, class Weigh = Weightless>
class Handoff {
public:
    explicit Handoff(HandoffLimits limits, Weigh weigh = {}) : limits_(limits), weigh_(std::move(weigh)) {}
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Producer: waits for room, moves the item in and leaves a reused item (or an empty one) in
    // its place. False once the consumer has stopped; the item is then not taken.
    bool put(T& item) {
        const std::size_t bytes = weigh_(item);
        std::unique_lock lock(mu_);
        while (!stopped_ && !items_.empty() && (items_.size() >= limits_.max_items || bytes_ >= limits_.max_bytes)) {
            producer_waits_room_ = true;
            producer_cv_.wait(lock);
            producer_waits_room_ = false;
        }
        if (stopped_) return false;
        items_.push_back(std::move(item));
        bytes_ += bytes;
        if (!spare_.empty()) {
            item = std::move(spare_.back());
            spare_.pop_back();
        } else {
            item = T{};
        }
        if (consumer_waits_ && (items_.size() >= limits_.wake_items || bytes_ >= limits_.wake_bytes))
            consumer_cv_.notify_one();
        return true;
    }

    // Producer: no more items come.
    void finish() {
        std::lock_guard lock(mu_);
        finished_ = true;
        consumer_cv_.notify_one();
    }

    // Producer: waits until the consumer has taken every item put in and come back for more, so
    // that it is done with them, or has stopped.
    void wait_idle() {
        std::unique_lock lock(mu_);
        while (!stopped_ && (!items_.empty() || consumer_busy_)) {
            producer_waits_idle_ = true;
            producer_cv_.wait(lock);
            producer_waits_idle_ = false;
        }
    }

    // Consumer: hands the previous batch back, waits for items (see HandoffLimits) and takes every
    // waiting one, in the order they were put in. False once the producer has finished and
    // nothing is left.
    bool take(std::vector<T>& batch) {
        std::unique_lock lock(mu_);
        for (auto& item : batch)
            if (spare_.size() < limits_.reuse_items && weigh_(item) <= limits_.reuse_max_bytes)
                spare_.push_back(std::move(item));
        batch.clear();
        if (consumer_busy_) {
            consumer_busy_ = false;
            if (producer_waits_idle_ && items_.empty()) producer_cv_.notify_one();
        }
        while (!finished_ && items_.size() < limits_.wake_items && bytes_ < limits_.wake_bytes) {
            consumer_waits_ = true;
            consumer_cv_.wait(lock);
            consumer_waits_ = false;
        }
        if (items_.empty()) return false;
        batch.swap(items_);
        bytes_ = 0;
        consumer_busy_ = true;
        if (producer_waits_room_) producer_cv_.notify_one();
        return true;
    }

    // Consumer: it takes nothing more (a failure); the producer's next put fails, and a producer
    // waiting for room or for the consumer to be idle goes on.
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        producer_cv_.notify_one();
    }

private:
    const HandoffLimits limits_;
    Weigh weigh_;
    std::mutex mu_;
    std::condition_variable producer_cv_, consumer_cv_;
    std::vector<T> items_, spare_;
    std::size_t bytes_ = 0;
    bool finished_ = false, stopped_ = false;
    bool producer_waits_room_ = false, producer_waits_idle_ = false, consumer_waits_ = false;
    // The consumer holds the batch it took last and has not come back for more.
    bool consumer_busy_ = false;
};

}  // namespace orlenta
