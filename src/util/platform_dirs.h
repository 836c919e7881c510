#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orlenta {

// The user's folder for the program's settings: the configuration base folder joined with the
// program's identifier.
Result<std::filesystem::path> user_config_dir(std::string_view identifier);

// The path of the running program file.
Result<std::filesystem::path> current_executable();

}  // namespace orlenta

namespace orlenta {

// An environment variable as UTF-8 text; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name);

// The user's local application-data folder: LOCALAPPDATA when set (as it stands, even empty),
// else this platform's equivalent ($XDG_DATA_HOME, else ~/.local/share); none when neither is known.
std::optional<std::filesystem::path> local_app_data_dir();

// The user's profile folder: USERPROFILE when set, else HOME; none when neither is known.
std::optional<std::filesystem::path> user_profile_dir();

// Where the clinic system keeps its database when installed with its defaults.
std::filesystem::path default_clinic_database();

// The fallback folder of exports when the user's profile folder is not known.
std::filesystem::path fallback_output_dir();

}  // namespace orlenta
