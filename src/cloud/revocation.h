#pragma once
#include <string_view>

#include "host/app_handle.h"

namespace orlenta {

inline constexpr std::string_view REVOKED_TEXT = "Urzadzenie zostalo wyrejestrowane w panelu.";

// Tells the pages that the pairing was saved or forgotten here (a code confirmed, typed or asked
// about again after a start; an unpairing), with no payload: they ask for the status again. A
// revocation has "cloud:changed" of its own, whose text the main page shows.
inline constexpr std::string_view PAIRING_CHANGED_EVENT = "cloud:pairing";

// Sends an event to the pages of every window. One that cannot be sent is dropped: the pages see
// the state at their next status call.
void tell_pages(AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload);

// Checks a refused reply's body: a revocation forgets the pairing, tells the pages
// ("cloud:changed") and gives true; anything else changes nothing.
bool handle_revoked(AppHandle& app, std::string_view body);

// Returns this computer to the unpaired state: the key is deleted, connector.json keeps only
// its address and channel, the cached token and the pairing in progress are dropped, and the
// tray shows "niesparowany". Never fails.
void forget_pairing(AppHandle& app);

}  // namespace orlenta
