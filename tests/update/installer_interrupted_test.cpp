// Runs of the installer and the uninstall cut short, as a kill or a power cut would cut them, and
// the run after each, which finishes or undoes what the cut one began: at each move by its name,
// and before each rename, removal and folder made in turn, the user's files counted and nothing
// left in the temporary folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <tuple>

#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/test_installer.h"
#include "update/desktop_install_fixture.h"

using namespace orlenta::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DesktopInstall, AnUpdateOverAnEarlierLayoutStoppedBetweenItsTwoRenamesLeavesACopyThatTheMenuStarts) {
    // Where the file system cannot exchange two folders in one step, an earlier version's program
    // folder is moved aside and the link in by two renames: the only moment without a program
    // folder.
    const auto file = release("0.4.0"), newer = release("0.5.0");
    const fs::path program = prefix() / "bin" / "orlenta-integrator";
    // The next run fails its checks, so the copy it starts is the one left in place.
    const fs::path no_libraries = dir.path / "no-libraries";
    fs::create_directories(no_libraries);
    const auto without_exchange = tools(NO_EXCHANGE);
    const std::string new_program = file_content(fs::path(ORLENTA_TEST_SOURCE_DIR) / "support" / "installer" / "stand_in_program.sh");

    for (const char* signal : {"TERM", "KILL"}) {
        SCOPED_TRACE(signal);
        fs::remove_all(home);
        fs::remove(started);
        make_home();
        usual_runs();
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        make_earlier_layout();
        std::ofstream(program, std::ios::app) << "# the old version\n";
        const std::string old_program = file_content(program);
        const auto installed = tree(home);

        stop_installs_without_exchange("in", signal);
        const Ran stopped = run(newer, {"--quiet"});
        EXPECT_NE(stopped.status, 0);
        usual_runs();
        path_variable = without_exchange.string();
        if (std::string(signal) == "TERM") {
            // Stopped by a signal, it puts the folder back at once.
            EXPECT_EQ(tree(home), installed);
            EXPECT_EQ(started_from_entry(), prefix());
        } else {
            // Killed, it leaves the menu entry naming the new copy's own folder, a whole copy that
            // starts.
            EXPECT_FALSE(fs::exists(prefix()));
            const auto ran = started_from_entry();
            ASSERT_TRUE(ran);
            EXPECT_EQ(same_copy_names(ran->string()), prefix().string() + ".v.XXXXXX");
            EXPECT_TRUE(whole_copy(*ran));
            EXPECT_EQ(file_content(*ran / "bin" / "orlenta-integrator"), new_program);
        }

        env_extra = {"ORLENTA_INSTALL_LIBRARY_PATH=" + no_libraries.string()};
        const Ran next = run(newer, {"--quiet", "--start"});
        EXPECT_EQ(next.status, 1);
        ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
        EXPECT_EQ(file_content(started), "started " + prefix().string() + " old-process-gone=yes\n");
        // The old copy back, or the new one that the menu already started put in place: either
        // way the program folder and the entry lead to it, and nothing of the stopped install is
        // left beside it.
        EXPECT_EQ(file_content(program), std::string(signal) == "TERM" ? old_program : new_program);
        env_extra.clear();
        EXPECT_EQ(started_from_entry(), prefix());
        EXPECT_EQ(beside(prefix()), std::vector<std::string>{});
        if (std::string(signal) == "TERM") EXPECT_EQ(tree(home), installed);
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
        bool earlier_layout_without_exchange = false;
    };
    const std::string removed = "Odinstalowano Integrator Orlenta z " + folder + ".\n";
    const std::string cleared = "Usunieto pozostalosci przerwanej instalacji (" + folder + ".new.";
    const Case cases[] = {
        {"as the replaced copy is set aside", "aside", true, {removed, cleared}},
        {"as the link to the new copy is renamed over the program folder", "in", true, {removed, cleared}},
        {"as the menu entry is moved into place", "entry", true, {removed, cleared}},
        {"a first install, as the link to the new copy is moved in",
         "in",
         false,
         {"Programu nie ma w " + folder + ": usuwam tylko to, co zostawila przerwana instalacja.\n", cleared}},
        {"an update over an earlier version's folder moved aside, as the link is moved in",
         "in",
         true,
         {"Przerwana aktualizacja zostawila nowa wersje w " + folder + ".v.", "ktora uruchamia skrot w menu: jest teraz w " + folder + ".\n",
          removed, cleared},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        make_home();
        const auto bare = tree(home);
        usual_runs();
        if (c.installed_before) ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        if (c.earlier_layout_without_exchange) {
            make_earlier_layout();
            stop_installs_without_exchange(c.at, "KILL");
        } else {
            stop_installs(c.at, "KILL");
        }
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

    // A first install into an empty folder killed with that folder moved aside (where the two
    // cannot be exchanged in one step), then --purge: the folder goes back as what it is and what
    // the install left goes, but the settings, which may be a copy's elsewhere, stay, and the
    // purge says so.
    fs::remove_all(home);
    make_home();
    fs::create_directories(prefix());
    write(settings() / "device.key", "seed");
    const auto before = tree(home);
    stop_installs_without_exchange("in", "KILL");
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

TEST_F(DesktopInstall, ALinkWhoseCopyAnUninstallRemovedIsTakenAwayByTheNextUninstallAndReplacedByAnInstall) {
    // A power loss inside the uninstall's last step, between the copy's folder and the link: the
    // menu entry, the icons and the folders the install made for them went before.
    make_home();
    const auto file = release("0.4.0");
    const auto bare = tree(home);
    const auto cut_short = [&] {
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        fs::remove_all(fs::canonical(prefix()));
        fs::remove_all(data() / "applications");
        fs::remove_all(data() / "icons");
        ASSERT_TRUE(fs::is_symlink(prefix()));
    };
    cut_short();
    const Ran r = run(file, {"--uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Odinstalowano Integrator Orlenta z " + prefix().string() + ".\n"), std::string::npos) << r.out;
    EXPECT_EQ(tree(home), bare);
    cut_short();
    const Ran installed = run(file, {"--quiet", "--start"});
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(whole_copy(prefix()));
    EXPECT_EQ(started_from_entry(), prefix());
    EXPECT_EQ(beside(prefix()), std::vector<std::string>{});
}

namespace {

// A run of the installer or the uninstall that is stopped before each of its renames, removals and
// folders made in turn, and the run after it, which must leave everything as the two would have
// uninterrupted: the same files with the same content, the user's Firebird client and settings
// among them, and nothing in the temporary folder. Right after each stop of an install, the menu
// entry starts a whole copy, the old or the new, and so does the program folder of an update.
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
    // The installed copy is laid out as the versions before the program folder became a link
    // did; without an exchange, on a file system that cannot swap two folders in one step.
    bool earlier_layout = false;
    bool without_exchange = false;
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
    // The first update over an earlier version's program folder, which becomes a link.
    {"AnUpdateOverAnEarlierLayoutThenTheNextUpdate", true, false, true, "install", "install", false, false, nullptr,
     false, true},
    {"AnUpdateOverAnEarlierLayoutWithoutAnExchangeThenTheNextUpdate", true, false, true, "install", "install", false,
     false, nullptr, false, true, true},
    {"AnUpdateOverAnEarlierLayoutWithoutAnExchangeThenTheUninstall", true, true, false, "install", "uninstall", false,
     false, nullptr, false, true, true},
    {"AFirstInstallIntoAnEmptyFolderWithoutAnExchangeThenTheUninstall", false, false, false, "install", "uninstall",
     false, true, nullptr, false, false, true},
};

// Each row's stops are taken in this many parts, each a test process of its own, so that they run
// side by side: part p stops the runs at changes p + 1, p + 1 + PARTS, p + 1 + 2 * PARTS, ...
constexpr int PARTS = 3;

class KilledAtEveryStep : public DesktopInstall, public ::testing::WithParamInterface<std::tuple<Interrupted, int>> {};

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
    const auto& [c, part] = GetParam();
    const auto file = release("0.4.0"), newer = release("0.5.0");
    // No keyring on this computer: the purge's look into it ends at once.
    std::map<std::string, std::string> replaced = {{"secret-tool", "#!/bin/sh\nexit 0\n"}};
    if (c.without_exchange) replaced.insert(NO_EXCHANGE.begin(), NO_EXCHANGE.end());
    const auto usual = tools(replaced), stopping = stopping_tools(replaced);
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
    // What the program folder holds is told by its path, whether it is the folder or a link to a
    // copy's own folder: the Firebird client that stays after an uninstall lies where it lay, in
    // the folder the link leads to or in the one that a killed first install left as it was.
    const auto home_now = [&] {
        if (c.empty_folder && fs::is_directory(prefix()) && fs::is_empty(prefix())) fs::remove(prefix());
        const std::string folder = prefix().lexically_relative(home).string(), copy = folder + ".v.XXXXXX";
        std::map<std::string, std::string> out;
        for (const auto& [path, content] : contents(home)) {
            if (path == folder && content == "-> " + fs::path(copy).filename().string()) continue;
            out[path.rfind(copy + "/", 0) == 0 ? folder + path.substr(copy.size()) : path] = content;
        }
        return out;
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
    const fs::path program = prefix() / "bin" / "orlenta-integrator";
    if (c.installed) {
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        if (c.earlier_layout) make_earlier_layout();
        std::ofstream(program, std::ios::app) << "# the old version\n";
    }
    const std::string old_program = c.installed ? file_content(program) : "";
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
    // After an install the program folder is the link, whatever layout it had.
    const bool linked = std::string(c.last ? c.last : c.next) == "install";
    if (linked) EXPECT_TRUE(fs::is_symlink(prefix()));
    const std::string new_program = file_content(fs::path(ORLENTA_TEST_SOURCE_DIR) / "support" / "installer" / "stand_in_program.sh");
    // The copy that the menu entry starts (and, for an update, the one in the program folder) is
    // whole, the old or the new.
    const auto check_program = [&] {
        usual_runs();
        path_variable = usual.string();
        const bool in_place = whole_copy(prefix());
        if (in_place) EXPECT_TRUE(file_content(program) == old_program || file_content(program) == new_program);
        // Only where an earlier version's folder cannot be exchanged for the link, for the moment
        // between two renames, does the entry name the new copy's own folder instead.
        if (c.installed && !c.without_exchange) EXPECT_TRUE(in_place);
        if (!fs::exists(entry())) {
            EXPECT_FALSE(c.installed);
            return;
        }
        const auto ran = started_from_entry();
        ASSERT_TRUE(ran);
        EXPECT_TRUE(whole_copy(*ran)) << *ran;
        const std::string runs = file_content(*ran / "bin" / "orlenta-integrator");
        EXPECT_TRUE(runs == old_program || runs == new_program);
        if (*ran != prefix()) {
            EXPECT_TRUE(c.without_exchange);
            EXPECT_EQ(same_copy_names(ran->string()), prefix().string() + ".v.XXXXXX");
        }
    };

    int stops = 0;
    for (int at = part + 1;; at += PARTS) {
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
        if (std::string(c.killed) == "install") check_program();
        fs::remove(started);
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
        if (linked) EXPECT_TRUE(fs::is_symlink(prefix()));
        EXPECT_EQ(tree(temp), std::vector<std::string>{});
        if (c.line_feed_temp) EXPECT_EQ(file_content(users_file), "mine");
        if (HasFailure()) break;
    }
    // Every run that is stopped makes one change at least; a part whose first stop lies beyond the
    // run's changes has nothing to stop.
    if (part == 0) EXPECT_GT(stops, 0);
}

INSTANTIATE_TEST_SUITE_P(Interrupted, KilledAtEveryStep, ::testing::Combine(::testing::ValuesIn(INTERRUPTED), ::testing::Range(0, PARTS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Part" + std::to_string(std::get<1>(info.param));
                         });
