/*
 * Finds the path of the last opened database by locating the settings file, reading it whole and
 * scanning its lines. A missing folder, an unreadable file and an absent key all give the same
 * empty result.
 */
#include "commands/settings_file.h"

#include <fstream>
#include <sstream>

#include "util/platform_dirs.h"
#include "util/text.h"

namespace orlenta {

std::optional<std::filesystem::path> clinic_settings_file() {
    auto base = local_app_data_dir();
    if (!base) return std::nullopt;
    return *base / "Zandor" / "Quorvel" / "Std" / "sanvira.ini";
}

std::optional<std::string> last_data_file_in(std::string_view bytes) {
    static constexpr std::string_view KEY = "LastDataFile=";
    // The line views below point into this copy, so it must outlive the loop; the result is copied
    // out as its own string.
    const std::string text = utf8_lossy(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (line.ends_with('\r') && end != std::string::npos) line.remove_suffix(1);
        line = trim_unicode(line);
        if (line.starts_with(KEY)) {
            const std::string_view value = trim_unicode(line.substr(KEY.size()));
            // An empty value does not end the search: "LastDataFile=" followed by
            // "LastDataFile=a.fdb" yields "a.fdb".
            if (!value.empty()) return std::string(value);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> find_last_data_file() {
    auto path = clinic_settings_file();
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return last_data_file_in(ss.str());
}

}  // namespace orlenta
