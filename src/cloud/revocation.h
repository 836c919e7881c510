#pragma once
#include <string_view>

#include "host/app_handle.h"

namespace orlenta {

inline constexpr std::string_view REVOKED_TEXT = "Urzadzenie zostalo wyrejestrowane w panelu.";

// Checks a refused reply's body: a revocation forgets the pairing, tells the pages
// ("cloud:changed") and gives true; anything else changes nothing.
bool handle_revoked(AppHandle& app, std::string_view body);

// Returns this computer to the unpaired state: the key is deleted, connector.json keeps only
// its address and channel, the cached token and the pairing in progress are dropped, and the
// tray shows "niesparowany". Never fails.
void forget_pairing(AppHandle& app);

}  // namespace orlenta
