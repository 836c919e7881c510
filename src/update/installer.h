#pragma once
// Starting a downloaded, verified installer.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "update/update_status.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

// The line with which the installer says on its standard error that every check has passed
// (cmake/installer.cmake says the same).
inline constexpr std::string_view INSTALLER_CHECKS_PASSED = "orlenta-installer: checks passed";

// How long the installer may take over its checks (unpacking, the libraries, the folder) before
// it is given up.
inline constexpr std::chrono::seconds INSTALLER_CHECKS_LIMIT{120};

inline constexpr std::string_view INSTALLER_SILENT_TEXT = "Instalator zakończył się kodem {}, nie podając powodu.";
inline constexpr std::string_view INSTALLER_TOO_SLOW_TEXT =
    "Instalator nie sprawdził wszystkiego w ciągu {} s i został zatrzymany.";

struct InstallerStart {
    // Where the private folder is made; none: the per-user runtime folder, else the system's
    // temporary folder.
    std::optional<std::filesystem::path> base_dir;
    // This process, whose end the installer waits for (besides the program's lock) before it
    // puts the new version in place and starts it.
    pid_t wait_for = 0;
    std::chrono::seconds checks_limit = INSTALLER_CHECKS_LIMIT;
    Clock* clock = &system_clock();
};

// Writes the installer into a new private folder (made only for it, readable by this user alone)
// and starts it from there in its quiet per-user mode, told to wait for this process to end, to
// start the program again and to remove its copy. Then waits, at most `checks_limit`, until the
// installer says on its standard error that its checks have passed: from then on it takes over.
// When it stops before that (a library missing, a folder refused), fails with what it said, its
// reason in Polish; when it takes longer, ends it and fails saying so. On failure the installer
// has changed nothing installed, started nothing and its folder is gone.
Status start_installer(const PendingUpdate& update, const InstallerStart& how);

}  // namespace orlenta
