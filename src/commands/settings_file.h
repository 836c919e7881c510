#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orlenta {

// The database that the clinic system opened last, from its per-user settings file
// (Zandor/Quorvel/Std/sanvira.ini in the local application-data folder, key "LastDataFile=").
std::optional<std::string> find_last_data_file();

// The same lookup over the text of a settings file.
std::optional<std::string> last_data_file_in(std::string_view bytes);

std::optional<std::filesystem::path> clinic_settings_file();

}  // namespace orlenta
