#pragma once
// Work that other threads hand to one thread's event loop and wait for. A loop ends when the
// process ends, with work still handed to it: a caller must then go on without it rather than
// wait for ever, for it may hold what the end itself waits for (a receipt being printed, a lock).
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orlenta {

class LoopCalls {
public:
    // How a closure reaches the loop: it runs it later, on the loop's thread.
    using Post = std::function<void(std::function<void()>)>;

    // Hands fn to the loop through post and waits until the loop has run it (true), or until
    // close() dropped it before it began (false). Once closed, returns false at once.
    bool call(const Post& post, const std::function<void()>& fn);

    // The loop runs nothing more: a call it has not begun is dropped, and its caller goes on;
    // one it is running is let finish. Any thread may close, the loop's own included.
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

}  // namespace orlenta
