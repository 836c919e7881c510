// Runs of the installer and the uninstall cut short, as a kill or a power cut would cut them, and
// the run after each, which finishes or undoes what the cut one began: at each move by its name,
// and before each rename, removal and folder made in turn, the user's files counted and nothing
// left in the temporary folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/test_installer.h"
#include "update/desktop_install_fixture.h"

using namespace orlenta::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DesktopInstall, AnInstallStoppedBetweenMovingTheOldCopyAsideAndTheNewOneInLeavesAWorkingCopy) {
    const auto file = release("0.4.0");
    const fs::path program = prefix() / "bin" / "orlenta-integrator";
    // The next run fails its checks, so the copy it starts is the one left in place.
    const fs::path no_libraries = dir.path / "no-libraries";
    fs::create_directories(no_libraries);

    for (const char* signal : {"TERM", "KILL"}) {
        SCOPED_TRACE(signal);
        fs::remove_all(home);
        fs::remove(started);
        make_home();
        usual_runs();
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        std::ofstream(program, std::ios::app) << "# the old version\n";
        const std::string old_program = file_content(program);
        const auto installed = tree(home);

        stop_installs("in", signal);
        const Ran stopped = run(file, {"--quiet"});
        EXPECT_NE(stopped.status, 0);
        if (std::string(signal) == "TERM") {
            EXPECT_EQ(tree(home), installed);
        } else {
            EXPECT_FALSE(fs::exists(prefix()));
        }

        usual_runs();
        env_extra = {"ORLENTA_INSTALL_LIBRARY_PATH=" + no_libraries.string()};
        const Ran next = run(file, {"--quiet", "--start"});
        EXPECT_EQ(next.status, 1);
        ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
        EXPECT_EQ(file_content(started), "started " + prefix().string() + " old-process-gone=yes\n");
        EXPECT_EQ(file_content(program), old_program);
        // Nothing of the stopped install is left beside the copy.
        EXPECT_EQ(tree(home), installed);
    }
}

TEST_F(DesktopInstall, AnInstallKilledAtAnyMoveIsPutRightByTheUninstallWhichSaysWhatItDid) {
    home = dir.path / ODD_HOME;
    const auto file = release("0.4.0");
    const std::string folder = prefix().string();
    struct Case {
        const char* what;
        const char* at;
        bool installed_before;
        std::vector<std::string> says;
    };
    const std::string removed = "Odinstalowano Integrator Orlenta z " + folder + ".\n";
    const std::string cleared = "Usunieto pozostalosci przerwanej instalacji (" + folder + ".new.";
    const Case cases[] = {
        {"as the installed copy is moved aside", "aside", true, {removed, cleared}},
        {"between moving the installed copy aside and the new one in",
         "in",
         true,
         {"Przerwana instalacja zostawila zainstalowana wersje w " + folder + ".new.", removed, cleared}},
        {"as the menu entry is moved into place", "entry", true, {removed, cleared}},
        {"a first install, as the new copy is moved in",
         "in",
         false,
         {"Programu nie ma w " + folder + ": usuwam tylko to, co zostawila przerwana instalacja.\n", cleared}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        make_home();
        const auto bare = tree(home);
        usual_runs();
        if (c.installed_before) ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        stop_installs(c.at, "KILL");
        EXPECT_EQ(run(file, {"--quiet"}).status, 128 + SIGKILL);
        EXPECT_FALSE(beside(prefix()).empty());

        usual_runs();
        const Ran r = run(file, {"--uninstall"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& s : c.says) {
            EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        }
        // Both copies, the new entry and icons beside their places and the folders the installs
        // made: all gone.
        EXPECT_EQ(tree(home), bare);
    }

    // A first install killed, then one that fails its checks: nothing of either stays.
    fs::remove_all(home);
    make_home();
    const auto bare = tree(home);
    stop_installs("in", "KILL");
    EXPECT_EQ(run(file, {"--quiet"}).status, 128 + SIGKILL);
    usual_runs();
    const fs::path no_libraries = dir.path / "no-libraries";
    fs::create_directories(no_libraries);
    env_extra = {"ORLENTA_INSTALL_LIBRARY_PATH=" + no_libraries.string()};
    EXPECT_EQ(run(file, {"--quiet"}).status, 1);
    EXPECT_EQ(tree(home), bare);

    // A first install into an empty folder killed with that folder moved aside, then --purge: the
    // folder goes back as what it is and what the install left goes, but the settings, which may
    // be a copy's elsewhere, stay, and the purge says so.
    fs::remove_all(home);
    make_home();
    fs::create_directories(prefix());
    write(settings() / "device.key", "seed");
    const auto before = tree(home);
    stop_installs("in", "KILL");
    EXPECT_EQ(run(file, {"--quiet"}).status, 128 + SIGKILL);
    usual_runs();
    const Ran purged = run(file, {"--purge"});
    EXPECT_EQ(purged.status, 1);
    for (const std::string& s : {"Przerwana instalacja odsunela do " + folder + ".new.",
                                 " pusty folder " + folder + ": wrocil na swoje miejsce.\n",
                                 "Programu nie ma w " + folder + ": usuwam tylko to, co zostawila przerwana instalacja.\n"})
        EXPECT_NE(purged.out.find(s), std::string::npos) << s << "\n" << purged.out;
    EXPECT_EQ(purged.out.find("Usunieto ustawienia"), std::string::npos) << purged.out;
    EXPECT_NE(purged.err.find("Ustawienia (" + settings().string() + ") i klucz urzadzenia zostaja: w " + folder +
                              " nie ma programu, wiec moga nalezec do kopii w innym folderze."),
              std::string::npos)
        << purged.err;
    EXPECT_EQ(tree(home), before);
}

namespace {

// A run of the installer or the uninstall that is stopped before each of its renames, removals and
// folders made in turn, and the run after it, which must leave everything as the two would have
// uninterrupted: the same files with the same content, the user's Firebird client and settings
// among them, and nothing in the temporary folder.
struct Interrupted {
    const char* name;
    bool installed;      // a copy of 0.4.0 is there first, its program marked as the old version
    bool bare_home;      // a home without .local, so that the installs make the data folders
    bool client;         // the user's Firebird client in bin/
    const char* killed;  // "install", "uninstall" or "purge"
    const char* next;
    // The killed --uninstall or --purge is the installer's, which unpacks into the temporary folder
    // (else the script beside the program).
    bool by_installer = false;
    bool empty_folder = false;   // an empty program folder is there first
    const char* last = nullptr;  // a run after the next one
    // The temporary folder's path holds a line feed ("t", a line feed, "x"), beside a file of the
    // user's named "t".
    bool line_feed_temp = false;
};

const Interrupted INTERRUPTED[] = {
    {"AnUpdateThenTheNextUpdate", true, false, true, "install", "install"},
    {"AFirstInstallThenTheUninstall", false, true, false, "install", "uninstall"},
    // Stopped before the list of the folders it made was written, too: the next install keeps
    // account of them for the uninstall.
    {"AFirstInstallThenAnInstallThenTheUninstall", false, true, false, "install", "install", false, false, "uninstall"},
    {"AFirstInstallIntoAnEmptyFolderThenTheUninstall", false, false, false, "install", "uninstall", false, true},
    {"AFirstInstallIntoTheFirebirdClientsFolderThenTheUninstall", false, false, true, "install", "uninstall"},
    {"AnUninstallThenTheNextUninstall", true, true, false, "uninstall", "uninstall"},
    {"APurgeThenTheNextPurge", true, false, true, "purge", "purge"},
    {"TheInstallersUninstallThenTheNextUninstall", true, true, false, "uninstall", "uninstall", true},
    {"TheInstallersPurgeThenTheNextPurge", true, false, true, "purge", "purge", true},
    // The install notes the folders it makes in the temporary folder, and the installer's uninstall
    // unpacks there.
    {"AFirstInstallThenTheInstallersUninstallWithALineFeedInTheTemporaryFolder", false, true, false, "install",
     "uninstall", false, false, nullptr, true},
};

class KilledAtEveryStep : public DesktopInstall, public ::testing::WithParamInterface<Interrupted> {};

// Whether `out` has the line that says the leftovers of a run cut short at `path` (which may hold a
// line feed) were removed.
bool says_removed(const std::string& out, const std::string& path) {
    const std::string start = "Usunieto pozostalosci przerwan", end = " (" + path + ").\n";
    for (auto at = out.find(end); at != std::string::npos; at = out.find(end, at + 1)) {
        const auto line = out.rfind('\n', at);
        if (out.compare(line == std::string::npos ? 0 : line + 1, start.size(), start) == 0) return true;
    }
    return false;
}

}  // namespace

TEST_P(KilledAtEveryStep, TheNextRunFinishesWhatTheKilledOneBeganAndKeepsTheUsersFiles) {
    const Interrupted& c = GetParam();
    const auto file = release("0.4.0"), newer = release("0.5.0");
    // No keyring on this computer: the purge's look into it ends at once.
    const std::map<std::string, std::string> no_keyring = {{"secret-tool", "#!/bin/sh\nexit 0\n"}};
    const auto usual = tools(no_keyring), stopping = stopping_tools(no_keyring);
    // The run that is killed removes the program with the script beside it unless the row says
    // otherwise, the next ones with the installer's, as a user does when that script is gone. The
    // runs after the killed one say what they do.
    const auto act = [&](const std::string& what, bool first) {
        const std::vector<std::string> quiet = first ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{};
        const auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), quiet.begin(), quiet.end());
            return args;
        };
        if (what == "install") return run(newer, quiet);
        const bool purge = what == "purge";
        if (first && !c.by_installer) return purge ? run(uninstaller(), with({"--purge"})) : run(uninstaller(), quiet);
        return run(newer, with({purge ? "--purge" : "--uninstall"}));
    };
    const auto usual_run = [&](const std::string& what, bool first) {
        usual_runs();
        path_variable = usual.string();
        return act(what, first);
    };
    // An empty program folder that a first install was stopped over stays the user's; the same
    // install uninterrupted takes it.
    const auto home_now = [&] {
        if (c.empty_folder && fs::is_directory(prefix()) && fs::is_empty(prefix())) fs::remove(prefix());
        return contents(home);
    };

    const fs::path users_file = dir.path / "t";
    if (c.line_feed_temp) {
        temp = dir.path / "t\nx";
        fs::create_directories(temp);
        write(users_file, "mine");
    }
    // The home as the killed run finds it, kept to start each try from.
    if (c.bare_home) fs::create_directories(home); else make_home();
    write(settings() / "connector.json", "{}");
    if (c.installed) {
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        std::ofstream(prefix() / "bin" / "orlenta-integrator", std::ios::app) << "# the old version\n";
    }
    if (c.empty_folder) fs::create_directories(prefix());
    if (c.client) {
        fs::create_directories(prefix() / "bin");
        write(prefix() / "bin" / "libfbclient.so.2", "client");
        write(prefix() / "bin" / "fbclient" / "plugins" / "libEngine13.so", "plugin");
    }
    const fs::path kept = dir.path / "kept-home";
    const auto start = [&] {
        fs::remove_all(home);
        fs::remove_all(temp);
        fs::create_directories(temp);
        const Ran copied = run_with_environment({"/bin/cp", "-a", kept.string(), home.string()}, {});
        ASSERT_EQ(copied.status, 0) << copied.err;
    };
    ASSERT_EQ(run_with_environment({"/bin/cp", "-a", home.string(), kept.string()}, {}).status, 0);

    const Ran whole = usual_run(c.killed, true);
    ASSERT_EQ(whole.status, 0) << whole.err;
    usual_run(c.next, false);
    if (c.last) usual_run(c.last, false);
    const auto expected = home_now();
    if (c.client) {
        EXPECT_EQ(expected.at(".local/share/orlenta-integrator/bin/libfbclient.so.2"), "client");
        EXPECT_EQ(expected.at(".local/share/orlenta-integrator/bin/fbclient/plugins/libEngine13.so"), "plugin");
    }

    int stops = 0;
    for (int at = 1;; ++at) {
        SCOPED_TRACE("stopped before change " + std::to_string(at));
        start();
        stop_runs(stopping, std::to_string(at), "KILL");
        const Ran stopped = act(c.killed, true);
        if (stopped.status != 128 + SIGKILL) {
            // The run made fewer changes than that: every one of them has been tried.
            EXPECT_EQ(stopped.status, 0) << stopped.err;
            break;
        }
        ++stops;
        // What the killed run left in the temporary folder: the next run removes it and says so.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().string());
        const Ran next = usual_run(c.next, false);
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        for (const auto& l : left) EXPECT_TRUE(says_removed(next.out, l)) << l << "\n" << next.out;
        // Nothing says that a first install's folder held an installed version.
        if (!c.installed) EXPECT_EQ(next.out.find("zainstalowana wersje"), std::string::npos) << next.out;
        if (c.last) {
            const Ran last = usual_run(c.last, false);
            EXPECT_EQ(last.status, 0) << last.out << last.err;
        }
        EXPECT_EQ(home_now(), expected) << next.out << next.err;
        EXPECT_EQ(tree(temp), std::vector<std::string>{});
        if (c.line_feed_temp) EXPECT_EQ(file_content(users_file), "mine");
        if (HasFailure()) break;
    }
    EXPECT_GT(stops, 0);
}

INSTANTIATE_TEST_SUITE_P(Interrupted, KilledAtEveryStep, ::testing::ValuesIn(INTERRUPTED),
                         [](const auto& info) { return std::string(info.param.name); });
