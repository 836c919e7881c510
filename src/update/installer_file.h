#pragma once
// Puts a verified installer where only this user can reach it, just before it is started: a new
// folder made for it alone, so no one can swap the file between its check and its start.
#include <filesystem>

#include "update/update_status.h"
#include "util/result.h"

namespace orlenta {

// The file name of the installer inside its folder.
inline constexpr const char* INSTALLER_FILE_NAME = "orlenta-integrator-setup.sh";

// Creates a new folder (mode 0700, a name nobody held before) under `parent` and writes the download's bytes into a new executable file there,
// synced. Gives the file's path; on failure nothing is left behind.
Result<std::filesystem::path> write_installer_privately(const PendingUpdate& update,
                                                         const std::filesystem::path& parent);

// Removes the folder that write_installer_privately made, with the file in it.
void remove_installer_folder(const std::filesystem::path& installer);

}  // namespace orlenta
