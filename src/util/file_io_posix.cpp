#include "util/file_io.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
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

Result<std::string> temp_suffix() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::array<unsigned char, 10> bytes{};
    if (auto r = random_bytes(bytes); !r) return fail(r.error());
    std::string s = ".tmp-";
    for (unsigned char b : bytes) s += digits[b % 36];
    return s;
}

// Puts the whole content into a new file's descriptor from its start; gives 0 or the error
// number. It may be asked again, for a second file, when the first could not be used.
using Fill = std::function<int(int fd)>;

// An unnamed file of the folder with the content, synced; not open where the file system has none
// (errno says why) or the filling failed (`error` says why).
UniqueFd unnamed_file_with(const std::filesystem::path& dir, const Fill& fill, mode_t mode, int& error) {
    error = 0;
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd.is_open()) return fd;
    if (const int err = fill(fd.get()); err != 0 || ::fsync(fd.get()) != 0) {
        error = err != 0 ? err : errno;
        fd.reset();
    }
    return fd;
}

Status write_whole(const std::filesystem::path& target, const Fill& fill, mode_t mode, WholeFileStep* failed_step) {
    auto failed = [&](WholeFileStep step, int err) {
        if (failed_step) *failed_step = step;
        return fail(os_error_text(err));
    };
    const auto parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The content goes to an unnamed file first and gets a name only once it is complete and
    // synced, so a process killed while writing leaves nothing behind; the name is needed at all
    // because an unnamed file cannot take the place of an existing one.
    int fill_error = 0;
    UniqueFd unnamed = unnamed_file_with(parent, fill, mode, fill_error);
    if (!unnamed.is_open()) {
        const int err = fill_error != 0 ? fill_error : errno;
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
            return failed(fill_error != 0 ? WholeFileStep::Write : WholeFileStep::Create, err);
    }
    std::filesystem::path temp;
    UniqueFd fd;
    bool filled = false;
    // A fresh name each time: two writers never share a temporary file, and a name someone
    // prepared beforehand is refused rather than followed.
    for (int attempt = 0; attempt < 8 && !fd.is_open(); ++attempt) {
        auto suffix = temp_suffix();
        if (!suffix) {
            if (failed_step) *failed_step = WholeFileStep::Create;
            return fail(suffix.error());
        }
        temp = target;
        temp += *suffix;
        if (unnamed.is_open()) {
            const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                fd = std::move(unnamed);
                filled = true;
            } else if (errno != EEXIST) {
                // No /proc to name it through: written again under a name.
                unnamed.reset();
                --attempt;
            }
            continue;
        }
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.is_open() && errno != EEXIST) return failed(WholeFileStep::Create, errno);
    }
    if (!fd.is_open()) return failed(WholeFileStep::Create, EEXIST);
    auto give_up = [&](WholeFileStep step, int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return failed(step, err);
    };
    if (!filled) {
        if (const int err = fill(fd.get())) return give_up(WholeFileStep::Write, err);
        if (::fsync(fd.get()) != 0) return give_up(WholeFileStep::Write, errno);
    }
    if (const int err = fd.close()) return give_up(WholeFileStep::Write, err);
    if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(WholeFileStep::Place, errno);
    // The rename itself is only durable once the folder is synced; a failure here leaves a
    // complete file in place either way, so it is not reported.
    if (UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.is_open()) ::fsync(dir.get());
    return {};
}

}  // namespace

Status write_file_whole(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                        WholeFileStep* failed_step) {
    return write_whole(target, [&](int fd) { return write_all_fd(fd, bytes); }, mode, failed_step);
}

Status copy_file_whole(int source, const std::filesystem::path& target, mode_t mode) {
    constexpr std::size_t BUFFER_SIZE = 64 * 1024;
    const auto buffer = std::make_unique<char[]>(BUFFER_SIZE);
    // By offset, so a second file is filled from the start again.
    auto fill = [&](int fd) {
        off_t at = 0;
        for (;;) {
            const ssize_t got = ::pread(source, buffer.get(), BUFFER_SIZE, at);
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (got == 0) return 0;
            if (const int err = write_all_fd(fd, {buffer.get(), static_cast<std::size_t>(got)})) return err;
            at += got;
        }
    };
    return write_whole(target, fill, mode, nullptr);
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

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes, bool own_only) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.is_open()) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
    if (own_only && st.st_uid != ::geteuid()) return fail("the file belongs to another user");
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
