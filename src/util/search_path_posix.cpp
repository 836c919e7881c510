// PATH handling on POSIX systems: folders joined with ':', names compared exactly.
#include <cstdlib>
#include <system_error>

#include "util/search_path.h"
#include "util/text.h"

namespace orlenta {

const char PATH_LIST_SEPARATOR = ':';

static std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

static std::string current_path_value() {
    const char* v = std::getenv("PATH");
    if (!v) return {};
    std::string s(v);
    // A value that is not valid Unicode counts as empty, like an unset one.
    return utf8_lossy(s) == s ? s : std::string{};
}

void prepend_to_path(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return;
    const std::string text = utf8_lossy(folder.string());
    const std::string old = current_path_value();
    for (const auto& piece : split(old, PATH_LIST_SEPARATOR))
        if (piece == text) return;
    // An empty PATH gets no trailing separator: an empty piece would add the current folder.
    const std::string updated = old.empty() ? text : text + PATH_LIST_SEPARATOR + old;
    ::setenv("PATH", updated.c_str(), 1);
}

std::vector<std::filesystem::path> path_folders() {
    std::vector<std::filesystem::path> out;
    for (const auto& piece : split(current_path_value(), PATH_LIST_SEPARATOR))
        if (!piece.empty()) out.emplace_back(piece);
    return out;
}

std::optional<std::filesystem::path> find_in_path(std::string_view file_name) {
    for (const auto& dir : path_folders()) {
        std::error_code ec;
        auto candidate = dir / file_name;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace orlenta
