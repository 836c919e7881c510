#pragma once
// Pairing this computer with a clinic: by a code typed here (enroll), or by a code shown here
// that somebody confirms in the service's web panel (request, then poll).
#include <chrono>
#include <optional>
#include <string>

#include "cloud/cloud_state.h"
#include "cloud/stored.h"
#include "host/app_handle.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

struct PairingCode {
    std::string code;
    std::string expiresAt;
};

struct PollAnswer {
    std::string status;
    std::optional<Identity> identity;  // only for "paired"
};

// Asks the service for a new pairing and keeps it as the one in progress.
Result<PairingCode> request_pairing(AppHandle& app);

inline constexpr std::string_view NO_PAIRING_IN_PROGRESS_TEXT = "Nie ma rozpoczetego parowania.";
// How often the pages, and the start-up, ask about a pairing in progress.
inline constexpr std::chrono::milliseconds PAIRING_POLL_INTERVAL{2000};

// Asks whether the pairing in progress was confirmed; a confirmed one is saved (and the pages
// told), one the service says is over (expired, rejected, a code expired, unknown or used) is
// forgotten.
Result<PollAnswer> poll_pairing(AppHandle& app);
// The same for this pairing; a confirmation is saved only while it is still the one in progress.
Result<PollAnswer> poll_pending_pairing(AppHandle& app, const PendingPairing& pending);

// Asks about a pairing in progress found at start, every PAIRING_POLL_INTERVAL, until it is saved
// (and the pages told), over, past its expiry, replaced or forgotten.
void resume_pending_pairing(AppHandle& app, const PendingPairing& pending, Clock& clock);

// Pairs with a code copied from the web panel, and tells the pages.
Result<Identity> enroll_with_code(AppHandle& app, std::string_view code);

// The command answers.
nlohmann::ordered_json pairing_code_to_json(const PairingCode& code);
nlohmann::ordered_json poll_answer_to_json(const PollAnswer& answer);

}  // namespace orlenta
