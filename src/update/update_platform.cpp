/*
 * Builds the process-wide update settings from build-time values on first use and tells whether an
 * updater key is configured. Callers share one object by reference, so a replaced part affects
 * later reads everywhere.
 */
#include "update/update_platform.h"

#include "build_settings/release_base_url.h"
#include "host/embedded_config.h"

#ifndef ORLENTA_RELEASE_BASE_URL
#error "ORLENTA_RELEASE_BASE_URL must be set by the build"
#endif

namespace orlenta {

UpdatePlatform default_update_platform() {
    UpdatePlatform p;
    p.release_base_url = ORLENTA_RELEASE_BASE_URL;
    while (!p.release_base_url.empty() && p.release_base_url.back() == '/') p.release_base_url.pop_back();
    p.config_text = std::string(EMBEDDED_CONFIG_TEXT);
    return p;
}

UpdatePlatform& update_platform() {
    static UpdatePlatform platform = default_update_platform();
    return platform;
}

bool updater_key_configured() {
    return update_platform().config_text.find(UPDATER_KEY_PLACEHOLDER) == std::string::npos;
}

}  // namespace orlenta
