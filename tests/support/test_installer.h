#pragma once
// A release of a stand-in program packed the way the real installer is (cmake/installer.cmake):
// once installed and started, the stand-in writes one line into the file named by
// ORLENTA_TEST_STARTED_FILE, saying where it runs from and whether the process named by
// ORLENTA_TEST_OLD_PID had ended by then.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace orlenta::test {

// Builds the installer of `version` in `work` with CMake and CPack; gives its path.
Result<std::filesystem::path> make_test_installer(const std::filesystem::path& work, const std::string& version);

// Waits up to `seconds` for the file to appear.
bool wait_for_file(const std::filesystem::path& path, double seconds);

}  // namespace orlenta::test
