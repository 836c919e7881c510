#include "update/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/test_installer.h"

using namespace orlenta;
using orlenta::test::file_content;
using orlenta::test::TempDir;
using orlenta::test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

PendingUpdate release(const std::string& version, std::string bytes) {
    return PendingUpdate{UpdateRelease{version, {}, {}, "", ""}, std::move(bytes)};
}

// Sets variables for the installer this test starts, and puts the old values back.
class EnvGuard {
public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            it->second ? (void)::setenv(it->first.c_str(), it->second->c_str(), 1) : (void)::unsetenv(it->first.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A process that stands for the running program: it runs until the test ends it and is reaped
// at once, so that the installer can see it gone.
struct OldProcess {
    pid_t pid = 0;
    std::thread reaper;
    OldProcess() {
        pid = ::fork();
        if (pid == 0) {
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        reaper = std::thread([p = pid] { ::waitpid(p, nullptr, 0); });
    }
    void end() {
        if (reaper.joinable()) {
            ::kill(pid, SIGTERM);
            reaper.join();
        }
    }
    ~OldProcess() { end(); }
};

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path / "home");
        fs::create_directories(dir.path / "private");
        env.set("HOME", (dir.path / "home").string());
        env.set("XDG_DATA_HOME", (dir.path / "home" / ".local" / "share").string());
        env.set("ORLENTA_TEST_STARTED_FILE", started.string());
    }
    TempDir dir;
    fs::path started = dir.path / "started";
    fs::path installed = dir.path / "home" / ".local" / "share" / "orlenta-integrator";
    EnvGuard env;
};

}  // namespace

TEST_F(Installer, InstallsPerUserFromAPrivateCopyAndStartsTheNewVersionOnceTheOldProcessHasEnded) {
    auto file = orlenta::test::make_test_installer(dir.path, "0.4.0");
    ASSERT_TRUE(file) << file.error();
    OldProcess old;
    env.set("ORLENTA_TEST_OLD_PID", std::to_string(old.pid));

    ASSERT_TRUE(start_installer(release("0.4.0", file_content(*file)), InstallerStart{dir.path / "private", old.pid}));

    // The new version is in place while the old process still runs; it ends only then.
    ASSERT_TRUE(eventually([&] { return fs::exists(installed / "bin" / "orlenta-integrator"); }, 20s));
    old.end();
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
    EXPECT_EQ(file_content(started), "started " + installed.string() + " old-process-gone=yes\n");
    EXPECT_TRUE(fs::exists(installed / "bin" / "orlenta-integrator"));
    // The private copy removed itself.
    EXPECT_TRUE(fs::is_empty(dir.path / "private"));
}

TEST_F(Installer, ABrokenInstallerKeepsTheInstalledVersionAndStartsItAgain) {
    auto file = orlenta::test::make_test_installer(dir.path, "0.4.0");
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(std::system(("sh '" + file->string() + "' --quiet").c_str()), 0);
    ASSERT_TRUE(fs::exists(installed / "bin" / "orlenta-integrator"));
    ASSERT_FALSE(fs::exists(started));

    std::string bytes = file_content(*file);
    bytes.resize(bytes.size() - 200);  // a payload cut short
    ASSERT_TRUE(start_installer(release("0.5.0", bytes), InstallerStart{dir.path / "private", 0}));

    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
    EXPECT_EQ(file_content(started), "started " + installed.string() + " old-process-gone=yes\n");
    // Nothing half-unpacked stays beside the installed version (the menu entry and the icons
    // have folders of their own there). The installer clears up as it exits, which may come
    // after the old version has started again.
    const std::vector<std::string> expected{"applications", "icons", "orlenta-integrator"};
    std::vector<std::string> left;
    const bool cleared = eventually(
        [&] {
            left.clear();
            for (const auto& e : fs::directory_iterator(installed.parent_path()))
                left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            return left == expected;
        },
        20s);
    EXPECT_TRUE(cleared);
    EXPECT_EQ(left, expected);
}

TEST_F(Installer, AFolderThatCannotBeMadeIsTheSystemsTextAndNothingStarts) {
    auto r = start_installer(release("0.4.0", "#!/bin/sh\n"), InstallerStart{dir.path / "missing" / "folder", 0});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST_F(Installer, IsReadableAndRunnableByAllButWritableByItsOwnerOnly) {
    auto file = orlenta::test::make_test_installer(dir.path, "0.4.0");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(fs::status(*file).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
}
