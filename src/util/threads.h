#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "util/result.h"

namespace orlenta {

inline constexpr std::size_t MIB = 1024 * 1024;

// Starts a detached thread with the given stack size and name (empty: none). Gives the system's
// error text when the thread cannot be started.
Status spawn_detached(std::size_t stack_size, const std::string& name, std::function<void()> body);

// Runs body on a new thread with the given stack size and waits for it to end. Fails with the
// system's error text when the thread cannot be started; body must not throw.
Status run_joined(std::size_t stack_size, const std::string& name, const std::function<void()>& body);

// Names the calling thread (the system keeps at most 15 characters).
void set_current_thread_name(const std::string& name);

}  // namespace orlenta
