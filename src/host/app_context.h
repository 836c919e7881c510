#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "host/embedded_config.h"
#include "host/embedded_assets.h"
#include "host/permissions.h"

namespace orlenta {

struct PackageInfo {
    std::string name;
    std::string version;  // a semantic version, checked when the context is built
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    std::string product_name;
    std::string identifier;
    WindowConfig main_window;
    std::string frontend_dist;
    bool global_page_interface = true;
    std::optional<std::string> csp;
    nlohmann::ordered_json bundle;
    nlohmann::ordered_json updater;  // pubkey, requireSignedVersion, windows.installMode
    std::optional<RgbaImage> default_window_icon;
    PackageInfo package;
    PageGrant grant;
    const AssetTable* assets = nullptr;
    std::string page_interface_script;     // the shell's `invoke`/`listen` bridge
    std::string updater_interface_script;  // adds `updater` to the global page object

    // The decompressed bytes of an embedded page file ("/index.html"), or nothing.
    std::optional<std::string> asset(std::string_view key) const;
};

// The program's identifier in the embedded configuration, which names its settings folder: read
// on its own, because the settings folder is locked before the context is built. Throws when the
// embedded data is broken.
std::string embedded_identifier();

// Builds the context from the embedded configuration and the page table. Throws when the
// embedded data is broken, which ends start-up.
AppContext build_app_context(const AssetTable& assets);

// The default window icon: the program's glyph decoded from the PNG built into the program.
std::optional<RgbaImage> load_default_window_icon();

}  // namespace orlenta
