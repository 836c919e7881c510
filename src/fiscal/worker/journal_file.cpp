#include "fiscal/worker/journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "fiscal/worker/journal_note.h"
#include "util/file_io.h"

namespace orlenta::journal_internal {

namespace {

// Takes the lock `op` on `fd`, waiting until `give_up` for the other holders to let go.
Status lock_within(int fd, int op, std::chrono::steady_clock::time_point give_up, const char* busy) {
    while (::flock(fd, op | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(os_error_text(errno));
        if (std::chrono::steady_clock::now() >= give_up) return fail(busy);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

Result<LockedFile> lock_file(const std::filesystem::path& path, bool create) {
    const auto give_up = std::chrono::steady_clock::now() + LOCK_PATIENCE;
    for (;;) {
        LockedFile f;
        const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
        f.fd = UniqueFd(::open(path.c_str(), flags, 0600));
        if (!f.fd.is_open()) {
            if (errno == ENOENT && !create) return f;
            // A link or a folder at the name is never followed nor written into.
            if (errno == ELOOP || errno == EISDIR) {
                f.at = AtName::NotAFile;
                return f;
            }
            return fail(os_error_text(errno));
        }
        struct stat st {};
        if (::fstat(f.fd.get(), &st) != 0) return fail(os_error_text(errno));
        // A pipe or a device at the name is never read or waited on.
        if (!S_ISREG(st.st_mode)) {
            f.fd = UniqueFd();
            f.at = AtName::NotAFile;
            return f;
        }
        if (auto locked = lock_within(f.fd.get(), LOCK_EX, give_up, "plik trzyma inny proces"); !locked) return fail(locked.error());
        // Locked: the name may meanwhile stand for a file the other process wrote in its place.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            f.at = AtName::File;
            f.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            f.size = now.st_size;
            return f;
        }
        if (std::chrono::steady_clock::now() >= give_up) return fail("plik trzyma inny proces");
    }
}

Result<UniqueFd> hold_folder(const std::filesystem::path& folder, bool whole, std::chrono::milliseconds patience) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return fail(os_error_text(errno));
    const auto give_up = std::chrono::steady_clock::now() + patience;
    if (auto locked = lock_within(fd.get(), whole ? LOCK_EX : LOCK_SH, give_up, "folder trzyma inny proces"); !locked)
        return fail(locked.error());
    return fd;
}

UniqueFd lock_record(const std::filesystem::path& journal) {
    // Nothing is ever written into it; it is taken as the journal's own file is, never through a
    // link nor on a pipe or a device, and only on the file its name stands for once locked.
    auto f = lock_file(journal.parent_path() / FISCAL_JOURNAL_LOCK_FILE, true);
    if (!f || f->at != AtName::File) return UniqueFd();
    return std::move(f->fd);
}

UniqueFd pin_file(const std::filesystem::path& path, const LockedFile& file) {
    if (file.at != AtName::File) return UniqueFd();
    // Opened by its name, which the lock held keeps standing for this file (every rewrite renames
    // over it under that lock), and checked: a separate open file holds none of the file's locks.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.is_open() || ::fstat(fd.get(), &st) != 0 ||
        !(FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == file.id))
        return UniqueFd();
    return fd;
}

Result<std::string> read_range(int fd, off_t from, off_t to) {
    // A piece asked for past the end is not made room for: a small file read in large pieces
    // costs what it holds.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) to = std::min<off_t>(to, std::max<off_t>(st.st_size, from));
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(0, to - from)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, from + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}
Status append_synced(LockedFile& file, const std::filesystem::path& path, off_t at, std::string_view text) {
    if (file.size > at && ::ftruncate(file.fd.get(), at) != 0) return fail(os_error_text(errno));
    const int err = write_all_fd(file.fd.get(), text);
    if (err != 0 || ::fdatasync(file.fd.get()) != 0) {
        const int cause = err != 0 ? err : errno;
        (void)::ftruncate(file.fd.get(), at);
        file.size = at;
        return fail(os_error_text(cause));
    }
    if (at == 0) {
        // A new file's name is durable only once its folder is synced.
        if (UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.is_open())
            ::fsync(dir.get());
    }
    file.size = at + static_cast<off_t>(text.size());
    return {};
}

}  // namespace orlenta::journal_internal
