#include "update/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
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

// The number of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Whether process `pid` has ended; one that nobody has reaped yet counts.
bool has_ended(pid_t pid) {
    const std::string stat = file_content("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0;
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path / "home");
        fs::create_directories(dir.path / "private");
        env.set("HOME", (dir.path / "home").string());
        env.set("XDG_DATA_HOME", (dir.path / "home" / ".local" / "share").string());
        env.set("XDG_CONFIG_HOME", (dir.path / "home" / ".config").string());
        env.set("ORLENTA_TEST_STARTED_FILE", started.string());
    }
    TempDir dir;
    fs::path started = dir.path / "started";
    fs::path installed = dir.path / "home" / ".local" / "share" / "orlenta-integrator";
    fs::path settings = dir.path / "home" / ".config" / "com.orlenta.tessavo-extractor";
    test::EnvGuard env;
};

}  // namespace

TEST_F(Installer, PassesItsChecksThenPutsTheNewVersionInPlaceAndStartsItOnceTheOldCopyHasEnded) {
    auto file = orlenta::test::make_test_installer(dir.path, "0.4.0");
    ASSERT_TRUE(file) << file.error();
    // The old copy is known by its process, or by the lock it holds.
    for (const bool by_lock : {false, true}) {
        SCOPED_TRACE(by_lock ? "its lock" : "its process");
        // The copy with its menu entry and icons: an install takes over only those of the copy it
        // replaces. The installer of the round before may still be clearing its work folder there.
        const fs::path data = installed.parent_path();
        ASSERT_TRUE(eventually(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(data, ec))
                    if (e.path().filename().string().find(".new.") != std::string::npos) return false;
                return true;
            },
            20s));
        fs::remove_all(dir.path / "home" / ".local");
        fs::remove(started);
        std::optional<OldProcess> old;
        std::optional<orlenta::test::ProgramLock> lock;
        pid_t wait_for = 0;
        if (by_lock) {
            lock.emplace(settings);
            ASSERT_TRUE(lock->held());
            wait_for = ended_process();
            ::unsetenv("ORLENTA_TEST_OLD_PID");
        } else {
            old.emplace();
            wait_for = old->pid;
            env.set("ORLENTA_TEST_OLD_PID", std::to_string(old->pid));
        }

        ASSERT_TRUE(start_installer(release("0.4.0", file_content(*file)), InstallerStart{dir.path / "private", wait_for}));
        // The installer has passed its checks and now waits for the old copy, touching nothing.
        EXPECT_FALSE(fs::exists(installed));
        by_lock ? lock->release() : old->end();

        ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
        EXPECT_EQ(file_content(started), "started " + installed.string() + " old-process-gone=yes\n");
        EXPECT_TRUE(fs::exists(installed / "bin" / "orlenta-integrator"));
        // The private copy removed itself.
        EXPECT_TRUE(eventually([&] { return fs::is_empty(dir.path / "private"); }, 20s));
    }
}

TEST_F(Installer, ABrokenInstallerIsRefusedWithItsReasonAndTheInstalledVersionStays) {
    auto file = orlenta::test::make_test_installer(dir.path, "0.4.0");
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(std::system(("sh '" + file->string() + "' --quiet").c_str()), 0);
    ASSERT_TRUE(fs::exists(installed / "bin" / "orlenta-integrator"));
    const std::string program = file_content(installed / "bin" / "orlenta-integrator");

    std::string bytes = file_content(*file);
    bytes.resize(bytes.size() - 200);  // a payload cut short
    auto r = start_installer(release("0.5.0", bytes), InstallerStart{dir.path / "private", ::getpid()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Instalator jest uszkodzony: pobierz go jeszcze raz");

    // The installer has ended: the version in place is as it was, nothing half-unpacked stays
    // beside it (the menu entry and the icons have folders of their own there, the copy one of
    // its own that the program folder leads to), and nothing was started, since the program that
    // asked stays.
    EXPECT_EQ(file_content(installed / "bin" / "orlenta-integrator"), program);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(installed.parent_path()))
        left.push_back(orlenta::test::same_copy_names(e.path().filename().string()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"applications", "icons", "orlenta-integrator",
                                              "orlenta-integrator.v.XXXXXX"}));
    EXPECT_TRUE(fs::is_empty(dir.path / "private"));
    EXPECT_FALSE(fs::exists(started));
}

// The other end of a hanging installer as the fake clock sees it: busy until the installer has
// written the number of the process it started.
struct Starts : orlenta::test::LinkPeer {
    fs::path pid_file;
    bool settled(std::uint64_t, std::uint64_t) override { return !file_content(pid_file).empty(); }
};

TEST_F(Installer, AnInstallerThatStopsOrHangsIsAnsweredWithinTheLimitAndItsFolderGoes) {
    const fs::path pid_file = dir.path / "child.pid";
    struct Case {
        const char* what;
        std::string script;
        std::string says;  // the failure's text, or its start followed by "…"
    };
    const Case cases[] = {
        {"a reason", "printf '  Brakuje czegos.\\n\\n' >&2; exit 1", "Brakuje czegos."},
        {"no reason", "exit 4", "Instalator zakończył się kodem 4, nie podając powodu."},
        {"a flood", "head -c 10000000 /dev/zero | tr '\\0' x >&2; exit 1", std::string(1000, 'x') + "…"},
        {"hanging", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait",
         "Instalator nie sprawdził wszystkiego w ciągu 120 s i został zatrzymany."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orlenta::test::FakeClock fake;
        Starts peer;
        peer.pid_file = pid_file;
        fake.set_peer(&peer);
        InstallerStart how{dir.path / "private", 0};
        // Only the hanging one waits on the fake clock: its two minutes go by at once.
        if (c.script.find("sleep 600") != std::string::npos) how.clock = &fake;

        auto r = start_installer(release("0.4.0", "#!/bin/sh\n" + c.script + "\n"), how);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.says);
        EXPECT_TRUE(fs::is_empty(dir.path / "private"));
    }
    // What the hanging installer started was ended with it.
    const pid_t child = std::stoi(file_content(pid_file));
    EXPECT_TRUE(eventually([&] { return has_ended(child); }, 20s));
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
