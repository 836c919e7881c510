#pragma once
// What the self-update takes from the build and the machine: the release server's address, the
// configuration text searched for the key placeholder, and the clock. One process-wide set;
// tests replace parts of it before they start any work.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace orlenta {

struct UpdatePlatform {
    // Without a trailing "/"; the channel and the file name are added to it.
    std::string release_base_url;
    // The complete embedded configuration text.
    std::string config_text;
    Clock* clock = &system_clock();
    // A larger installer is a failed download, not a process out of memory: it is held whole in
    // memory until it is installed.
    std::uint64_t max_installer_bytes = 512ull << 20;
};

// The defaults: ORLENTA_RELEASE_BASE_URL, the embedded configuration, the system clock.
UpdatePlatform default_update_platform();

UpdatePlatform& update_platform();

// The placeholder of a configuration whose update-signing key has not been filled in.
inline constexpr std::string_view UPDATER_KEY_PLACEHOLDER = "ORL_UPDATER_PUBKEY_PLACEHOLDER";

// Whether the configuration text names a real update-signing key.
bool updater_key_configured();

}  // namespace orlenta
