#include "util/file_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/random.h"
#include "util/unique_fd.h"

namespace orlenta {

std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

int write_all_fd(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

Status write_all(int fd, std::string_view bytes) {
    if (const int err = write_all_fd(fd, bytes)) return fail(os_error_text(err));
    return {};
}

Result<std::string> temp_suffix() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::array<unsigned char, 10> bytes{};
    if (auto r = random_bytes(bytes); !r) return fail(r.error());
    std::string s = ".tmp-";
    for (unsigned char b : bytes) s += digits[b % 36];
    return s;
}

}  // namespace

namespace {

// The bytes in an unnamed file of the folder, synced; -1 (with errno) where the file system has
// none or the write failed.
int unnamed_file_with(const std::filesystem::path& dir, std::string_view bytes, mode_t mode) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (const int err = write_all_fd(fd, bytes); err != 0 || ::fsync(fd) != 0) {
        const int saved = err != 0 ? err : errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

Status write_file_whole(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    const auto parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The bytes go to an unnamed file first and get a name only once they are complete and
    // synced, so a process killed while writing leaves nothing behind; the name is needed at all
    // because an unnamed file cannot take the place of an existing one.
    int unnamed = unnamed_file_with(parent, bytes, mode);
    if (unnamed < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(os_error_text(errno));
    std::filesystem::path temp;
    int fd = -1;
    // A fresh name each time: two writers never share a temporary file, and a name someone
    // prepared beforehand is refused rather than followed.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        auto suffix = temp_suffix();
        if (!suffix) {
            if (unnamed >= 0) ::close(unnamed);
            return fail(suffix.error());
        }
        temp = target;
        temp += *suffix;
        if (unnamed >= 0) {
            const std::string proc = "/proc/self/fd/" + std::to_string(unnamed);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                fd = unnamed;
            } else if (errno != EEXIST) {
                // No /proc to name it through: written again under a name.
                ::close(unnamed);
                unnamed = -1;
                --attempt;
            }
            continue;
        }
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (fd < 0) {
        if (unnamed >= 0) ::close(unnamed);
        return fail(os_error_text(EEXIST));
    }
    auto give_up = [&](std::string text) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(text));
    };
    if (fd != unnamed) {
        if (auto w = write_all(fd, bytes); !w) return give_up(w.error());
        if (::fsync(fd) != 0) return give_up(os_error_text(errno));
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    }
    // The rename itself is only durable once the folder is synced; a failure here leaves a
    // complete file in place either way, so it is not reported.
    const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
    // A file system without the flag: a second name, then the first one goes; link() never
    // replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    if (::unlink(from.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.is_open()) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(os_error_text(EFBIG));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace orlenta
