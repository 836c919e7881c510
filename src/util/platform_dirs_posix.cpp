// Per-user folders on freedesktop systems.
#include <cstdlib>
#include <system_error>

#include "util/platform_dirs.h"
#include "util/text.h"

namespace orlenta {

// A relative XDG_CONFIG_HOME such as "cfg" is passed over like an unset or empty one, so the
// folder never depends on the current directory; HOME is tried next. HOME itself is checked only
// for being non-empty.
Result<std::filesystem::path> user_config_dir(std::string_view identifier) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / identifier;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config" / identifier;
    return fail("the home folder is not known (HOME is not set)");
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    // The kernel keeps this link pointing at the running program. The error_code overload turns a
    // failed read into a returned error instead of an exception.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

}  // namespace orlenta

namespace orlenta {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // utf8_lossy changes a string exactly when it holds malformed bytes, so an unequal copy marks
    // a value that is not UTF-8.
    if (utf8_lossy(s) != s) return std::nullopt;
    return s;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto v = env_text("LOCALAPPDATA")) return std::filesystem::path(*v);
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
    // An empty HOME is refused because joining it would give the relative path ".local/share".
    if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_dir() {
    if (auto v = env_text("USERPROFILE")) return std::filesystem::path(*v);
    if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    return std::nullopt;
}

std::filesystem::path default_clinic_database() { return "/opt/Zandor/Tessavo/Data/Data.gdb"; }

std::filesystem::path fallback_output_dir() { return "/opt/Zandor/migracja-tessavo"; }

}  // namespace orlenta
