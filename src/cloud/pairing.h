#pragma once
// Pairing this computer with a clinic: by a code typed here (enroll), or by a code shown here
// that somebody confirms in the service's web panel (request, then poll).
#include <optional>
#include <string>

#include "cloud/stored.h"
#include "host/app_handle.h"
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

// Asks whether the pairing in progress was confirmed; a confirmed one is saved.
Result<PollAnswer> poll_pairing(AppHandle& app);

// Pairs with a code copied from the web panel.
Result<Identity> enroll_with_code(AppHandle& app, std::string_view code);

// The command answers.
nlohmann::ordered_json pairing_code_to_json(const PairingCode& code);
nlohmann::ordered_json poll_answer_to_json(const PollAnswer& answer);

}  // namespace orlenta
