#pragma once
// One running copy of the program per settings folder: an exclusive lock (flock) on a file in
// that folder, held for the life of the process. The kernel lets go of it however the process
// ends, a kill -9 included, so a crashed copy never blocks the next start. The installer and the
// uninstaller take the same lock to see whether a copy runs; its content means nothing.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace orlenta {

inline constexpr std::string_view INSTANCE_LOCK_FILE = "integrator.lock";

enum class InstanceLockFault {
    None,           // held
    Busy,           // another process holds it
    FolderNotMade,  // the settings folder is missing and cannot be made (`error`)
    Link,           // a link stands at the file's name
    Directory,      // a folder stands at the file's name
    NotRegular,     // another kind of file (a FIFO, a socket, a device)
    NotOwned,       // a file of another user
    System,         // the system refused (`error`): no permission, a read-only file system, …
};

struct InstanceLock {
    InstanceLockFault fault = InstanceLockFault::None;
    int error = 0;               // the error number of FolderNotMade and System
    std::filesystem::path path;  // the lock file
    std::filesystem::path failed_folder;  // FolderNotMade: the folder that could not be made
    std::string key;             // held or busy: names the lock file on this computer (device, inode)
    UniqueFd fd;                 // held: the lock lasts while this stays open

    bool held() const { return fault == InstanceLockFault::None && fd.is_open(); }
};

// One attempt, without waiting. Makes the settings folder (mode 0700) when it is missing, opens
// the lock file there without following a link (made with mode 0600 when missing, never
// truncated or written), requires a regular file of this user, and locks it. A file that another
// process holds is closed again at once.
InstanceLock try_instance_lock(const std::filesystem::path& settings_dir);

// Why a lock was not taken, in the words the person reads.
std::string instance_lock_cause(const InstanceLock& lock);

// Keeps the lock that this process took at its start for the rest of its life, where
// instance_lock_intact can look at it.
void hold_instance_lock(InstanceLock lock);

// Whether the lock file's name still stands for the file this process holds locked. Deleted or
// replaced by another file while the program runs, it no longer keeps a second copy out: the lock
// is then taken again on what stands at the name now. The failure says why it could not be (most
// likely a second copy took it). Without a lock held (in tests) there is nothing to look at.
Status instance_lock_intact();

}  // namespace orlenta
