#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "update/installer_file.h"
#include "util/file_io.h"

namespace orlenta {

Result<std::filesystem::path> write_installer_privately(const PendingUpdate& update,
                                                         const std::filesystem::path& parent) {
    // mkdtemp creates the folder itself with mode 0700 and fails rather than reuse a name.
    std::string pattern = (parent / "orlenta-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));
    const std::filesystem::path folder = pattern;
    const std::filesystem::path file = folder / INSTALLER_FILE_NAME;

    auto give_up = [&](int err) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return fail(os_error_text(err));
    };
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return give_up(errno);
    if (const int err = write_all_fd(fd, update.bytes)) {
        ::close(fd);
        return give_up(err);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return give_up(err);
    }
    if (::close(fd) != 0) return give_up(errno);
    return file;
}

void remove_installer_folder(const std::filesystem::path& installer) {
    const auto folder = installer.parent_path();
    if (folder.filename().string().rfind("orlenta-update-", 0) != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace orlenta
