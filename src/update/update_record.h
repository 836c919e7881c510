#pragma once
// update.json: what the self-update remembers across restarts — when the release server last
// answered, since when unanswered checks have been counted, and which version was last tried
// right after start-up, from which version.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.h"

namespace orlenta {

struct StartupAttempt {
    std::string version;
    std::string from;
    bool operator==(const StartupAttempt&) const = default;
};

struct Persisted {
    std::optional<std::uint64_t> last_success_ms;
    std::optional<std::uint64_t> tracking_since_ms;
    std::optional<StartupAttempt> startup_attempt;
    bool operator==(const Persisted&) const = default;
};

// A week in milliseconds: a failed check after more than this without an answer is an error.
inline constexpr std::int64_t UPDATE_CHECK_WEEK_MS = 604800000;

// Wall-clock milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t now_ms();

// The configuration folder joined with "update.json", or none when the shell names no folder.
std::optional<std::filesystem::path> update_json_path(AppHandle& app);

// The record from its text; anything but such a JSON object reads as all fields empty.
Persisted persisted_from_text(std::string_view text);
// Indented by two spaces, every key present (null for an empty one), no line end at the end.
std::string persisted_to_text(const Persisted& record);

// A missing or unreadable file reads as all fields empty.
Persisted load_persisted(AppHandle& app);
// Writes the file whole, creating its folder; a failure leaves the old file and is not reported.
void save_persisted(AppHandle& app, const Persisted& record);

void record_check_success(AppHandle& app, std::uint64_t time_ms);
// Shows a check the release server did not answer: "ready" while a download waits, else
// "error" after more than a week without an answer, else "offline".
void record_check_failure(AppHandle& app, std::string_view cause);
void record_startup_attempt(AppHandle& app, const std::string& version, const std::string& from);

// False only when this version was already tried at start-up from the running version.
bool startup_attempt_differs(const std::optional<StartupAttempt>& stored, std::string_view version);

}  // namespace orlenta
