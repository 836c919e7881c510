// One whole install: the program (a child process) hands a downloaded installer to the install
// gate, ends, and the installer puts the new version in place and starts it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/test_installer.h"

using orlenta::test::file_content;
using orlenta::test::TempDir;
using orlenta::test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WholeInstall, TheProgramEndsAndTheNewVersionStartsFromThePerUserFolder) {
    TempDir dir;
    auto installer = orlenta::test::make_test_installer(dir.path, "0.4.0");
    ASSERT_TRUE(installer) << installer.error();
    const fs::path home = dir.path / "home", started = dir.path / "started", config = dir.path / "config";
    fs::create_directories(home);
    fs::create_directories(dir.path / "runtime");
    fs::permissions(dir.path / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("XDG_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
        ::setenv("ORLENTA_TEST_STARTED_FILE", started.c_str(), 1);
        ::setenv("ORLENTA_TEST_OLD_PID", std::to_string(::getpid()).c_str(), 1);
        ::execl(INSTALL_CHILD, INSTALL_CHILD, config.c_str(), installer->c_str(), "0.4.0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
    const fs::path installed = home / ".local" / "share" / "orlenta-integrator";
    EXPECT_EQ(file_content(started), "started " + installed.string() + " old-process-gone=yes\n");
    EXPECT_TRUE(fs::is_empty(dir.path / "runtime"));
}
