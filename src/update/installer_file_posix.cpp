/*
 * Makes and removes the installer's one-use folder, both sides tied by the same name prefix.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include "update/installer_file.h"
#include "util/file_io.h"

namespace orlenta {

Result<std::filesystem::path> write_installer_privately(const PendingUpdate& update,
                                                         const std::filesystem::path& parent) {
    // mkdtemp creates the folder itself with mode 0700 and fails rather than reuse a name.
    std::string pattern = (parent / "orlenta-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));
    // mkdtemp has replaced the X's inside pattern, so it now holds the real folder name.
    const std::filesystem::path folder = pattern;
    const std::filesystem::path file = folder / INSTALLER_FILE_NAME;

    if (auto written = write_file_whole(file, update.bytes, 0700); !written) {
        // A failed clean-up is ignored, so the caller still gets the write error.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return fail(written.error());
    }
    return file;
}

void remove_installer_folder(const std::filesystem::path& installer) {
    const auto folder = installer.parent_path();
    // Guards the recursive delete: for /tmp/setup.sh the parent is /tmp, which lacks the prefix,
    // so nothing is removed.
    if (folder.filename().string().rfind("orlenta-update-", 0) != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace orlenta
