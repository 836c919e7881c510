#pragma once
// A release of a stand-in program packed the way the real installer is (cmake/installer.cmake):
// once installed and started, the stand-in writes one line into the file named by
// ORLENTA_TEST_STARTED_FILE, saying where it runs from and whether the process named by
// ORLENTA_TEST_OLD_PID had ended by then.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/instance_lock.h"
#include "util/result.h"

namespace orlenta::test {

// The installer of `version` in a folder of its own in `work`; gives its path. The stand-in's
// releases are copies of those the build packed; `program`, when given, is packed (with CMake and
// CPack, by support/installer/pack_release.sh) as the program instead of the stand-in.
Result<std::filesystem::path> make_test_installer(const std::filesystem::path& work, const std::string& version,
                                                  const std::optional<std::filesystem::path>& program = std::nullopt);

struct Ran {
    int status = -1;  // the exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Holds the program's lock on the settings folder `settings` as a running copy does, taken by the
// program's own means (util/instance_lock.h), until it is let go.
class ProgramLock {
public:
    explicit ProgramLock(const std::filesystem::path& settings) : lock_(try_instance_lock(settings)) {}
    bool held() const { return lock_.held(); }
    // As the copy's end does.
    void release() { lock_.fd.reset(); }

private:
    InstanceLock lock_;
};

// `path` with the six letters or digits that tell the folders of the installed copies apart
// (NAME.v.XXXXXX beside the program folder, which is a link to one of them) put as "XXXXXX", so
// that what two runs leave compares.
std::string same_copy_names(const std::string& path);

// Runs argv[0] (a full path) with exactly the environment `env` ("NAME=value" each) and nothing
// on its standard input, waits for it to end, and gives its exit code and output.
Ran run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace orlenta::test
