#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta {

// The separator of the folders in PATH on this platform.
extern const char PATH_LIST_SEPARATOR;

// Puts an existing folder in front of the process PATH, unless PATH already lists it.
void prepend_to_path(const std::filesystem::path& folder);

// The folders listed in PATH, in order; empty pieces (which would mean the current folder) are
// left out.
std::vector<std::filesystem::path> path_folders();

// The first regular file of that name in the PATH folders.
std::optional<std::filesystem::path> find_in_path(std::string_view file_name);

}  // namespace orlenta
