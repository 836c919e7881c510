// One whole install: the program (a child process holding the program's lock) hands a downloaded
// installer to the install gate; the installer checks what it needs, and only then the program
// ends and the installer puts the new version in place and starts it. When the installer refuses,
// the program stays and its update status says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/test_installer.h"

using orlenta::test::file_content;
using orlenta::test::Ran;
using orlenta::test::run_with_environment;
using orlenta::test::TempDir;
using orlenta::test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class WholeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home / ".local" / "share");
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        auto file = orlenta::test::make_test_installer(dir.path, "0.4.0");
        ASSERT_TRUE(file) << file.error();
        installer = *file;
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                                        "XDG_RUNTIME_DIR=" + runtime.string(),
                                        "ORLENTA_TEST_STARTED_FILE=" + started.string()};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    // The program with the download, until it ends: by the gate (0) or on its own (3).
    Ran run_program(const std::vector<std::string>& extra = {}) const {
        return run_with_environment({INSTALL_CHILD, settings.string(), installer.string(), "0.4.0"}, environment(extra));
    }

    TempDir dir;
    fs::path home = dir.path / "home", runtime = dir.path / "runtime", started = dir.path / "started";
    fs::path settings = home / ".config" / "com.orlenta.tessavo-extractor";
    fs::path prefix = home / ".local" / "share" / "orlenta-integrator";
    fs::path program = prefix / "bin" / "orlenta-integrator";
    fs::path installer;
};

}  // namespace

TEST_F(WholeInstall, TheProgramEndsAndTheNewVersionTakesTheOldOnesPlaceOnceItIsGone) {
    ASSERT_EQ(run_with_environment({"/bin/sh", installer.string(), "--quiet"}, environment()).status, 0);
    std::ofstream(program, std::ios::app) << "# the old version\n";
    const std::string old_program = file_content(program);

    const fs::path at_exit = dir.path / "program-at-exit";
    const Ran ran = run_program({"ORLENTA_TEST_WATCH=" + program.string(), "ORLENTA_TEST_WATCH_COPY=" + at_exit.string()});
    EXPECT_EQ(ran.status, 0) << ran.err;

    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
    EXPECT_EQ(file_content(started), "started " + prefix.string() + " old-process-gone=yes\n");
    // While the old copy ran, its files stayed as they were.
    EXPECT_EQ(file_content(at_exit), old_program);
    EXPECT_EQ(file_content(program).find("# the old version"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return fs::is_empty(runtime); }, 20s));
}

TEST_F(WholeInstall, AnInstallerThatRefusesLeavesTheProgramRunningWithTheReasonInItsStatus) {
    const fs::path no_libraries = dir.path / "no-libraries";
    fs::create_directories(no_libraries);
    struct Case {
        const char* what;
        bool installed;  // a copy is in place already
        std::vector<std::string> env;
        std::string reason;
    };
    const Case cases[] = {
        {"a library missing", true, {"ORLENTA_INSTALL_LIBRARY_PATH=" + no_libraries.string()},
         "Brakuje bibliotek, ktorych program potrzebuje: libQt6WebEngineWidgets.so.6"},
        {"a folder that holds something else", false, {},
         "W " + prefix.string() + " jest cos innego niz zainstalowany program: nie zastapie tego."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(prefix);
        if (c.installed) {
            ASSERT_EQ(run_with_environment({"/bin/sh", installer.string(), "--quiet"}, environment()).status, 0);
        } else {
            fs::create_directories(prefix);
            std::ofstream(prefix / "notes.txt") << "mine";
        }
        const std::string before = file_content(c.installed ? program : prefix / "notes.txt");

        const Ran ran = run_program(c.env);
        EXPECT_EQ(ran.status, 3) << ran.err;
        EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "ready");
        EXPECT_NE(ran.out.find("\nInstalacja wersji 0.4.0 się nie udała: " + c.reason), std::string::npos) << ran.out;
        EXPECT_EQ(file_content(c.installed ? program : prefix / "notes.txt"), before);
        // The program has waited for the installer to end and cleared its folder away; the
        // installer started nothing, since the program stays.
        EXPECT_TRUE(fs::is_empty(runtime));
        EXPECT_FALSE(fs::exists(started));
    }
}
