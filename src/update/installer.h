#pragma once
// Starting a downloaded, verified installer.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "update/update_status.h"
#include "util/result.h"

namespace orlenta {

struct InstallerStart {
    // Where the private folder is made; none: the per-user runtime folder, else the system's
    // temporary folder.
    std::optional<std::filesystem::path> base_dir;
    // The process whose end the installer waits for before it starts the new version.
    pid_t wait_for = 0;
};

// Writes the installer into a new private folder (made only for it, readable by this user alone)
// and starts it from there in its quiet per-user mode, told to start the program again once the
// process `wait_for` has ended and to remove its copy. Does not wait for it. Fails with the
// system's text when the folder, the file or the process cannot be made; nothing is left behind.
Status start_installer(const PendingUpdate& update, const InstallerStart& how);

}  // namespace orlenta
