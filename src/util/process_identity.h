#pragma once
// Which process, of which boot of the computer, did something: enough to tell later whether that
// process still runs. A process number alone is not: numbers are used again, and a boot starts
// them anew.
#include <cstdint>
#include <string>

namespace orlenta {

struct ProcessIdentity {
    std::string boot;         // the boot's own id; empty where the system gives none
    std::int64_t pid = 0;
    std::uint64_t start = 0;  // when the process began, in the system's ticks since the boot
    bool operator==(const ProcessIdentity&) const = default;
};

// This process.
const ProcessIdentity& this_process();

// Whether the process still runs: the same boot, and a process of that number that began then.
// A process of another boot, or one that names no boot, is gone.
bool process_alive(const ProcessIdentity& who);

}  // namespace orlenta
