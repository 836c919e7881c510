#include "util/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlenta {

namespace {

// Makes `dir` and any missing folder above it, each private to this user, as a freshly made
// settings folder is. Gives 0, or the error number with the folder that failed in `failed`.
int make_private_folder(const std::filesystem::path& dir, std::filesystem::path& failed) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return 0;  // whatever it is, opening the file says what is wrong
    if (errno != ENOENT) {
        failed = dir;
        return errno;
    }
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir)
        if (const int err = make_private_folder(parent, failed)) return err;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        failed = dir;
        return errno;
    }
    return 0;
}

std::string file_key(const struct stat& st) {
    char key[48];
    std::snprintf(key, sizeof key, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return key;
}

}  // namespace

InstanceLock try_instance_lock(const std::filesystem::path& settings_dir) {
    InstanceLock lock;
    lock.path = settings_dir / INSTANCE_LOCK_FILE;
    auto refuse = [&lock](InstanceLockFault fault, int error = 0) {
        lock.fault = fault;
        lock.error = error;
        lock.fd.reset();
        return std::move(lock);
    };
    if (const int err = make_private_folder(settings_dir, lock.failed_folder))
        return refuse(InstanceLockFault::FolderNotMade, err);
    // Without following a link at the name, so nothing is ever made or opened through one; not
    // blocking on a FIFO planted there; read and write, so a file this user may not change is
    // refused as the installer's check would be.
    lock.fd.reset(::open(lock.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!lock.fd.is_open()) {
        const int err = errno;
        if (err == ELOOP) return refuse(InstanceLockFault::Link);
        if (err == EISDIR) return refuse(InstanceLockFault::Directory);
        if (err == ENXIO) return refuse(InstanceLockFault::NotRegular);  // a socket
        return refuse(InstanceLockFault::System, err);
    }
    struct stat st {};
    if (::fstat(lock.fd.get(), &st) != 0) return refuse(InstanceLockFault::System, errno);
    if (!S_ISREG(st.st_mode)) return refuse(InstanceLockFault::NotRegular);
    if (st.st_uid != ::geteuid()) return refuse(InstanceLockFault::NotOwned);
    lock.key = file_key(st);
    for (;;) {
        if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return refuse(InstanceLockFault::Busy);
        return refuse(InstanceLockFault::System, errno);
    }
}

}  // namespace orlenta
