#include "util/loop_calls.h"

#include <memory>

namespace orlenta {

namespace {

enum class CallState { Handed, Running, Done, Dropped };

}  // namespace

bool LoopCalls::call(const Post& post, const std::function<void()>& fn) {
    auto state = std::make_shared<CallState>(CallState::Handed);
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
    }
    // The closure may still be run after its caller has gone (a loop that runs one more round
    // after close): it touches fn only when the call was not dropped.
    post([this, state, &fn] {
        {
            std::lock_guard lock(mu_);
            if (*state != CallState::Handed) return;
            *state = CallState::Running;
        }
        fn();
        {
            std::lock_guard lock(mu_);
            *state = CallState::Done;
        }
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return *state == CallState::Done || (closed_ && *state == CallState::Handed); });
    if (*state == CallState::Done) return true;
    *state = CallState::Dropped;
    return false;
}

void LoopCalls::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

}  // namespace orlenta
