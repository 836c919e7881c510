#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "util/result.h"

namespace orlenta {

inline constexpr std::size_t MIB = 1024 * 1024;

// Every thread of the program is started by one of the three below, each with a name (the system
// keeps at most 15 characters of it) that shows in the system's lists of threads.

// Starts a detached thread with the given stack size and name. Gives the system's error text
// when the thread cannot be started.
Status spawn_detached(std::size_t stack_size, const std::string& name, std::function<void()> body);

// Runs body on a new thread with the given stack size and waits for it to end. Fails with the
// system's error text when the thread cannot be started; body must not throw.
Status run_joined(std::size_t stack_size, const std::string& name, const std::function<void()>& body);

// A thread that runs beside the one that started it, with the system's default stack, and is
// joined by its owner: at the latest when the owner lets it go. As with std::thread, a thread that
// cannot be started throws std::system_error; body must not throw.
class JoinedThread {
public:
    JoinedThread() = default;
    JoinedThread(const std::string& name, std::function<void()> body);
    JoinedThread(JoinedThread&& other) noexcept;
    JoinedThread& operator=(JoinedThread&& other) noexcept;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() { join(); }

    bool joinable() const { return running_; }
    // Waits for the thread to end; nothing when there is none.
    void join();

private:
    unsigned long tid_ = 0;
    bool running_ = false;
};

// Names the calling thread (the system keeps at most 15 characters).
void set_current_thread_name(const std::string& name);

}  // namespace orlenta
