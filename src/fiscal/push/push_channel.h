#pragma once
// The push channel: a WebSocket connection to the cloud service through which it wakes the
// fiscal job loop as soon as receipts wait. One thread keeps it open for the life of the
// process, marks in the fiscal status whether it is up, and reconnects after a growing pause.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fiscal/push/push_socket.h"
#include "fiscal/worker/job_loop.h"
#include "host/app_handle.h"
#include "util/clock.h"

namespace orlenta {

// How often an unpaired computer, or one without a printer model, looks again.
inline constexpr std::chrono::seconds PUSH_IDLE_CHECK{30};
// The reconnection pause starts here and doubles after every failed connection, up to the cap;
// it never goes back down while the process runs.
inline constexpr std::uint32_t PUSH_FIRST_PAUSE = 2;
inline constexpr std::uint32_t PUSH_MAX_PAUSE = 60;

// The channel's address: the API base address (without a trailing "/") with its first "http"
// turned into "ws", followed by /v1/ws.
std::string push_channel_url(std::string_view api_base);

// {"t":"auth","token":...}, compact, keys in byte order.
std::string push_auth_message(const std::string& token);

// Acts on one text message of a connection: "ready" marks the channel up, once per connection
// (`marked_up`, false when the connection opens, says whether it has been), "fiscal" wakes the
// job loop, anything else is ignored. Nothing piles up per message: a flood of either costs only
// the reading.
void handle_push_message(AppHandle& app, std::string_view text, bool& marked_up);

// One connection from the token to its end; gives why it ended (never shown to anyone).
std::string push_connection_cycle(AppHandle& app, const PushSocketLimits& limits = {});

// One pass of the loop, with its sleep on the clock at the end; `pause` is the loop's
// reconnection pause in seconds.
void fiscal_push_pass(AppHandle& app, std::uint32_t& pause, Clock& clock, const PushSocketLimits& limits = {});

[[noreturn]] void fiscal_push_loop(AppHandle& app, Clock& clock);

// Body of the push-channel thread.
[[noreturn]] void fiscal_push_thread(AppHandlePtr app);

// Starts the push-channel thread, once, after the fiscal job thread it wakes; when it cannot
// start, the status says so.
void start_push_thread(const AppHandlePtr& app, const ThreadStart& start);

}  // namespace orlenta
