#pragma once
// The heartbeat: while paired, the computer reports itself to the service once a minute, and
// the tray follows the answer. A revocation seen here forgets the pairing.
#include <chrono>

#include "host/app_handle.h"
#include "util/clock.h"

namespace orlenta {

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{60};

// One pass after its sleep: loads the state, sends the heartbeat when paired, sets the tray.
void heartbeat_pass(AppHandle& app);

// Sleeps on the clock and passes for ever.
[[noreturn]] void heartbeat_loop(AppHandle& app, Clock& clock);

// The loop on the system clock, as the setup hook starts it.
[[noreturn]] void heartbeat_loop(AppHandlePtr app);

}  // namespace orlenta
