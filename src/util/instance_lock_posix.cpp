#include "util/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_io.h"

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

std::string refusal_cause(int err) {
    if (err == EACCES || err == EPERM) return "brak uprawnien (" + os_error_text(err) + ")";
    if (err == EROFS) return "system plikow jest tylko do odczytu (" + os_error_text(err) + ")";
    return os_error_text(err);
}

struct HeldLock {
    std::mutex mu;
    InstanceLock lock;
};

HeldLock& HELD() {
    // Never destroyed: the lock lasts as long as the process.
    static auto* held = new HeldLock;
    return *held;
}

}  // namespace

std::string instance_lock_cause(const InstanceLock& lock) {
    switch (lock.fault) {
        case InstanceLockFault::None:
        case InstanceLockFault::Busy: return "plik trzyma inny proces";
        case InstanceLockFault::FolderNotMade:
            return "nie moge utworzyc folderu " + lock.failed_folder.string() + " (" + refusal_cause(lock.error) + ")";
        case InstanceLockFault::Link: return "w jego miejscu jest dowiazanie (link), a nie zwykly plik";
        case InstanceLockFault::Directory: return "w jego miejscu jest folder, a nie zwykly plik";
        case InstanceLockFault::NotRegular: return "w jego miejscu nie ma zwyklego pliku";
        case InstanceLockFault::NotOwned: return "plik nalezy do innego uzytkownika";
        case InstanceLockFault::System: return refusal_cause(lock.error);
    }
    return refusal_cause(lock.error);
}

void hold_instance_lock(InstanceLock lock) {
    auto& held = HELD();
    std::lock_guard guard(held.mu);
    held.lock = std::move(lock);
}

Status instance_lock_intact() {
    auto& held = HELD();
    std::lock_guard guard(held.mu);
    if (!held.lock.held()) return {};
    struct stat mine {}, named {};
    if (::fstat(held.lock.fd.get(), &mine) == 0 && ::lstat(held.lock.path.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        return {};
    InstanceLock again = try_instance_lock(held.lock.path.parent_path());
    if (!again.held())
        return fail("Plik " + held.lock.path.string() + " zostal usuniety albo podmieniony i nie moge go zablokowac "
                    "ponownie: " + instance_lock_cause(again) + ". Drukowanie wstrzymane, zeby zaden paragon nie "
                    "wydrukowal sie dwa razy: zakoncz ten program i uruchom go ponownie.");
    held.lock = std::move(again);
    return {};
}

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
