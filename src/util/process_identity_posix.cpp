#include "util/process_identity.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orlenta {

namespace {

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// The start time of a process (field 22 of its stat line), or 0 when there is no such process.
// The name in parentheses may hold spaces and parentheses itself: the fields follow its last ')'.
std::uint64_t start_of(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // After the name: state is field 3, start time field 22.
    for (int n = 3; n <= 22; ++n)
        if (!(fields >> field)) return 0;
    try {
        return std::stoull(field);
    } catch (...) {
        return 0;
    }
}

}  // namespace

const ProcessIdentity& this_process() {
    // Read per process: a child made by fork() is a process of its own.
    thread_local ProcessIdentity cached;
    const std::int64_t pid = ::getpid();
    if (cached.pid != pid) {
        static const std::string boot = boot_id();
        cached = ProcessIdentity{boot, pid, start_of(pid)};
    }
    return cached;
}

bool process_alive(const ProcessIdentity& who) {
    if (who.boot.empty() || who.pid <= 0 || who.boot != this_process().boot) return false;
    if (who.pid == this_process().pid && who.start == this_process().start) return true;
    const std::uint64_t start = start_of(who.pid);
    return start != 0 && start == who.start;
}

}  // namespace orlenta
