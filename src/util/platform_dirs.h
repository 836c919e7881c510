#pragma once
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace orlenta {

// The user's folder for the program's settings: the configuration base folder joined with the
// program's identifier.
Result<std::filesystem::path> user_config_dir(std::string_view identifier);

// The path of the running program file.
Result<std::filesystem::path> current_executable();

}  // namespace orlenta
