// Per-user folders on freedesktop systems.
#include <cstdlib>
#include <system_error>

#include "util/platform_dirs.h"

namespace orlenta {

Result<std::filesystem::path> user_config_dir(std::string_view identifier) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / identifier;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config" / identifier;
    return fail("the home folder is not known (HOME is not set)");
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

}  // namespace orlenta
