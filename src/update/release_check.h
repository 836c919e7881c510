#pragma once
// One release check: asks the release server whether a newer version is published on this
// computer's channel and, when one is, downloads its installer into memory, verifies its
// signature and keeps it as the pending update. Every step shows in the update status.
#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "update/update_status.h"
#include "util/result.h"

namespace orlenta {

// The request time limit of every scheduled, start-up and user-asked check.
inline constexpr std::chrono::seconds UPDATE_REQUEST_LIMIT{600};

// Platform entries of the release description, looked up in this order.
inline constexpr std::string_view UPDATE_PLATFORM_KEYS[] = {"linux-x86_64-sh", "linux-x86_64"};

// The release description as served: its version must be a semantic version (leading "v"
// allowed) and this platform's installer entry must be there, whether the release is newer or
// not. Gives the release with its canonical version, or the reader's text.
Result<UpdateRelease> read_release_description(std::string_view body);

// Whether the release is newer than the running program, in semantic-version order.
bool release_is_newer(const UpdateRelease& release);

// The installer's announced size from a Content-Length value: digits with an optional leading
// "+", fitting in 64 bits; anything else is unknown.
std::optional<std::uint64_t> content_length_value(std::string_view value);

// The download percent: received (capped at the total) times 100 over the total, rounded down;
// none when the total is unknown or 0.
std::optional<std::uint8_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> total);

// Runs one release check to its end on the calling thread; the caller holds UPDATE_LOCK. True
// when the release server's answer was obtained and acted on.
bool check_for_update(AppHandle& app, std::chrono::milliseconds request_limit);

// The same, as the schedule, the start-up thread and the page command call it.
bool run_update_blocking(AppHandle& app, std::chrono::milliseconds request_limit);

// Body of the start-up check thread: waits for UPDATE_LOCK, runs one check and sends whether the
// release server answered. A receiver that stopped waiting loses nothing but the value.
void update_check_thread(AppHandlePtr app, std::promise<bool> answered);

}  // namespace orlenta
