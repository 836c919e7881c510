#pragma once
// The heartbeat: while paired, the computer reports itself to the service once a minute, and
// the tray follows the answer. A revocation seen here forgets the pairing.
#include <chrono>
#include <functional>

#include "host/app_handle.h"

namespace orlenta {

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{60};

// One pass after its sleep: loads the state, sends the heartbeat when paired, sets the tray.
void heartbeat_pass(AppHandle& app);

// Sleeps and passes for ever; `wait` is the sleep before each pass.
[[noreturn]] void heartbeat_loop(AppHandle& app, const std::function<void(std::chrono::seconds)>& wait);

// The loop with the real sleep, as the setup hook starts it.
[[noreturn]] void heartbeat_loop(AppHandlePtr app);

}  // namespace orlenta
