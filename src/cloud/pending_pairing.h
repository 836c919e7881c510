#pragma once
// The pairing in progress, kept in CLOUD_STATE and, whole, in its own file of the settings folder:
// a code confirmed in the panel while the program was down (killed while its poll was under way)
// is found again at the next start and saved then, instead of the service holding the device as
// paired and this computer knowing nothing of it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cloud/cloud_state.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr std::string_view PENDING_PAIRING_FILE = "pending_pairing.json";
// How long a pairing in progress whose expiry cannot be read counts as alive.
inline constexpr std::chrono::seconds PENDING_PAIRING_UNKNOWN_EXPIRY_LIFE = std::chrono::hours(1);

// Makes it the pairing in progress, replacing any other: on file first (mode 0600, written whole),
// then in CLOUD_STATE. A file that cannot be written fails the call and keeps nothing.
Status keep_pending_pairing(AppHandle& app, const PendingPairing& pending);

// Forgets the pairing in progress, in CLOUD_STATE and on file; with `only`, only while it is that
// one. Gives whether one was forgotten.
bool drop_pending_pairing(AppHandle& app, const PendingPairing* only = nullptr);

// A copy of the pairing in progress, if there is one.
std::optional<PendingPairing> current_pending_pairing();

// Whether it is still the pairing in progress.
bool is_current_pending_pairing(const PendingPairing& pending);

// The pairing in progress on file: nothing when there is no file. A file that is damaged, a link,
// a folder or another user's is refused with the reason, and left as it is.
Result<std::optional<PendingPairing>> read_pending_pairing_file(AppHandle& app);

// At start: the pairing in progress on file becomes the one in CLOUD_STATE, unless one was asked
// for meanwhile; gives it, or the reason the file was refused.
Result<std::optional<PendingPairing>> restore_pending_pairing(AppHandle& app);

// Whether the pairing is past its expiry (its `expiresAt`, else a while after it was asked for)
// at `now`, Unix seconds by the service's clock as far as it is known.
bool pending_pairing_expired(const PendingPairing& pending, std::int64_t now);

// The service's clock as far as it is known: the system clock and the offset the service named.
std::int64_t service_now();

// The text of the file.
std::string pending_pairing_to_text(const PendingPairing& pending);

}  // namespace orlenta
