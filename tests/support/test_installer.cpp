#include "support/test_installer.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/fake_app.h"

namespace orlenta::test {

Result<std::filesystem::path> make_test_installer(const std::filesystem::path& work, const std::string& version) {
    const auto src = std::filesystem::path(ORLENTA_TEST_SOURCE_DIR) / "support" / "installer";
    const auto build = work / ("installer-build-" + version);
    const std::string cmd = "cmake -S '" + src.string() + "' -B '" + build.string() + "' -DRELEASE_VERSION=" + version +
                            " >'" + (work / "cmake.log").string() + "' 2>&1 && cd '" + build.string() +
                            "' && cpack >>'" + (work / "cmake.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return fail("cpack failed: " + file_content(work / "cmake.log"));
    auto file = build / ("orlenta-integrator-" + version + "-linux-x86_64.sh");
    if (!std::filesystem::exists(file)) return fail("no installer at " + file.string());
    return file;
}

bool wait_for_file(const std::filesystem::path& path, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(path);
}

}  // namespace orlenta::test
