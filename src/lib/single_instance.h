#pragma once
// One running copy of the program per settings folder. Two copies on one folder would each run
// a job loop: a receipt printed twice, each copy cancelling the other's open receipt. The first
// start holds the folder's lock (util/instance_lock.h) for the life of its process; a second
// start asks it to show its main window (util/instance_door.h) and ends, having written nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/setup.h"
#include "util/clock.h"
#include "util/instance_lock.h"
#include "util/unique_fd.h"

namespace orlenta {

// How long a start that finds the lock taken keeps trying: the installer's and the uninstaller's
// checks hold it only for a moment, and must never turn a real start into a second copy.
inline constexpr std::chrono::milliseconds INSTANCE_LOCK_PATIENCE{3000};

struct InstanceClaim {
    enum class Outcome {
        First,    // this process holds the lock: it runs
        Second,   // another copy holds it: this start ends with 0 and writes nothing
        Refused,  // the lock cannot be taken: the start ends without its background work
    };
    Outcome outcome = Outcome::Refused;
    InstanceLock lock;  // First: held while this stays alive
    UniqueFd door;      // First: where a later start asks for the main window; not open when it failed
    // Second: the line for the standard error stream. Refused: the text for the person. First:
    // empty, or the log line of a door that could not be opened.
    std::string text;
};

// Takes the lock of `settings_dir` for this process and opens its door. While another process
// holds the lock it asks that copy to show its main window, and tries again for `patience`
// before it concludes that another copy runs. A copy that answers that it is ending is waited
// for, as long as its ending may take; `tell` says so to the person who started this one. A start
// that took the lock meanwhile is then the copy that runs, and is asked as any running copy is.
InstanceClaim claim_single_instance(const std::filesystem::path& settings_dir, Clock& clock,
                                    std::chrono::milliseconds patience = INSTANCE_LOCK_PATIENCE,
                                    const std::function<void(const std::string&)>& tell = [](const std::string&) {});

// The same for the program's own settings folder, `identifier` in the user's configuration folder.
InstanceClaim claim_settings_folder(std::string_view identifier, Clock& clock);

// The text shown when the lock cannot be taken, naming the file and the cause.
std::string instance_lock_failure_text(const InstanceLock& lock);

// The lifelong thread that serves the door: each request shows the main window as "Pokaż" in
// the tray menu does, on the window thread.
LifelongThread show_request_thread(int door);

}  // namespace orlenta
