// What the installer and the uninstaller remove, tried as a person who installs, interrupts and
// removes the program by hand would: only what an installer put there. Look-alike folders beside
// the program folder and in the temporary folder, files that turn up after a check, folders that
// were there before, settings folders that are links, and mounted file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "support/as_nobody.h"
#include "support/fake_app.h"
#include "support/test_installer.h"
#include "update/desktop_install_fixture.h"
#include "util/unique_fd.h"

using namespace orlenta::test;
namespace fs = std::filesystem;

namespace {

// A file system mounted for a test and taken away again (detached, so that nothing a failed test
// left open keeps it), wherever under `within` a failed run moved it.
class Mounted {
public:
    Mounted(const char* source, const fs::path& at, const char* type, unsigned long flags, const fs::path& within)
        : within_(within) {
        done_ = ::geteuid() == 0 && ::mount(source, at.c_str(), type, flags, nullptr) == 0;
    }
    ~Mounted() {
        if (!done_) return;
        // The mount table's fifth field is the mount point; the test's paths hold no blanks.
        std::vector<std::string> points;
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string point;
            for (int i = 0; i < 5; ++i) fields >> point;
            if (point.rfind(within_.string() + "/", 0) == 0) points.push_back(point);
        }
        for (auto p = points.rbegin(); p != points.rend(); ++p) ::umount2(p->c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool done() const { return done_; }

private:
    fs::path within_;
    bool done_ = false;
};

}  // namespace

TEST_F(DesktopInstall, FoldersThatLookLikeAnInstallersLeftoversBesideTheProgramFolderAreLeftAlone) {
    make_home();
    const auto file = release("0.4.0"), newer = release("0.5.0");
    // An installed copy, as a killed install leaves moved aside, made elsewhere.
    const fs::path copy = dir.path / "scratch" / "copy";
    env_extra = {"XDG_DATA_HOME=" + (dir.path / "scratch" / "data").string()};
    ASSERT_EQ(run(file, {"--quiet", "--prefix=" + copy.string()}).status, 0);
    usual_runs();

    const std::string base = prefix().string() + ".new.";
    const std::string marker = ".orlenta-integrator-work", marker_text = "orlenta-integrator work folder 1\n";
    // A folder of mode 0700 as an installer's mktemp makes it, with the marker an installer writes
    // first and the copy it moves aside when asked.
    const auto work_like = [&](const fs::path& w, bool with_marker, bool with_old) {
        fs::create_directories(w);
        fs::permissions(w, fs::perms::owner_all);
        if (with_marker) write(w / marker, marker_text);
        if (with_old) fs::copy(copy, w / "old", fs::copy_options::recursive);
    };
    const fs::path elsewhere = dir.path / "elsewhere";
    orlenta::UniqueFd running;
    const std::vector<std::pair<const char*, std::function<void()>>> shapes = {
        {"a user's backup of photos", [&] { write(fs::path(base + "backup") / "tree" / "photos" / "cat.jpg", "cat"); }},
        {"a file named as the payload, alone", [&] { write(fs::path(base + "Pay10d") / "payload.tgz", "mine"); }},
        {"an empty folder", [&] { work_like(base + "Empty1", false, false); }},
        {"a killed install's layout without the marker",
         [&] {
             work_like(base + "NoMark", false, true);
             write(fs::path(base + "NoMark") / "payload.tgz", "mine");
             fs::create_directory(fs::path(base + "NoMark") / "tree");
         }},
        {"a marker of another text",
         [&] {
             work_like(base + "Marker", false, true);
             write(fs::path(base + "Marker") / marker, "something else\n");
         }},
        {"a file of its own in the copy moved aside",
         [&] {
             work_like(base + "Extra1", true, true);
             write(fs::path(base + "Extra1") / "old" / "share" / "notes.txt", "mine");
         }},
        {"unpacked files that no payload there names",
         [&] {
             work_like(base + "Photo1", true, false);
             write(fs::path(base + "Photo1") / "tree" / "photos" / "cat.jpg", "cat");
         }},
        {"the marker as a link",
         [&] {
             work_like(base + "LnkMrk", false, true);
             write(elsewhere / "marker", marker_text);
             fs::create_symlink(elsewhere / "marker", fs::path(base + "LnkMrk") / marker);
         }},
        {"a link to a killed install's work folder",
         [&] {
             work_like(elsewhere / "work", true, true);
             fs::create_symlink(elsewhere / "work", base + "Link12");
         }},
        {"a mode that lets others in",
         [&] {
             work_like(base + "Mode77", true, true);
             fs::permissions(base + "Mode77", fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
         }},
        {"a name of seven letters", [&] { work_like(base + "Seven77", true, true); }},
        {"blanks, quotes, a $ and globs in the name", [&] { work_like(base + "* \"$x\"", true, true); }},
        {"a name that is no UTF-8", [&] { work_like(base + "\xff\xfe\xfd\xfc\xfb\xfa", true, true); }},
        // In the temporary folder, beside what killed runs of --uninstall and installs leave there.
        {"a user's folder named as an uninstall's",
         [&] { write(temp / "orlenta-integrator-uninstall.Photos" / "photos" / "cat.jpg", "cat"); }},
        {"an uninstall's folder with a file of its own",
         [&] {
             work_like(temp / "orlenta-integrator-uninstall.Extra2", true, false);
             write(temp / "orlenta-integrator-uninstall.Extra2" / "notes.txt", "mine");
         }},
        {"the folder of an uninstall that runs (its lock held)",
         [&] {
             work_like(temp / "orlenta-integrator-uninstall.Live12", true, false);
             running.reset(::open((temp / "orlenta-integrator-uninstall.Live12").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             ASSERT_EQ(::flock(running.get(), LOCK_EX | LOCK_NB), 0);
         }},
        {"another user's uninstall folder",
         [&] {
             const fs::path theirs = temp / "orlenta-integrator-uninstall.Other1";
             work_like(theirs, true, false);
             if (::geteuid() != 0) return;
             const auto [uid, gid] = nobody_ids();
             for (const auto& p : {theirs, theirs / ".orlenta-integrator-work"}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
         }},
        {"an install's note of a folder no install could have made",
         [&] {
             work_like(temp / "orlenta-integrator-install.Music1", true, false);
             fs::create_directories(home / "Music");
             write(temp / "orlenta-integrator-install.Music1" / ".orlenta-integrator-folders",
                   "orlenta-integrator folders 1\n" + (home / "Music").string() + "\n");
         }},
    };
    for (const auto& [what, make] : shapes) make();
    const auto look_alikes = [&] {
        auto all = beside(prefix());
        for (const auto& p : tree(elsewhere)) all.push_back("elsewhere/" + p);
        for (const auto& p : tree(temp)) all.push_back("temp/" + p);
        if (fs::is_directory(home / "Music")) all.push_back("Music/");
        return all;
    };
    const auto before = look_alikes();

    // Every road on which an installer or the uninstaller clears what killed installs left.
    const auto killed_then = [&](const fs::path& next, std::vector<std::string> args) {
        stop_installs("in", "KILL");
        run(file, {"--quiet"});
        usual_runs();
        return run(next, args);
    };
    const std::vector<std::pair<const char*, std::function<Ran()>>> steps = {
        {"a first install", [&] { return run(file, {"--quiet"}); }},
        {"an update", [&] { return run(newer, {"--quiet"}); }},
        {"an install after a killed one", [&] { return killed_then(newer, {"--quiet"}); }},
        {"the uninstall", [&] { return run(file, {"--uninstall"}); }},
        {"an install", [&] { return run(file, {"--quiet"}); }},
        {"the uninstall after a killed install", [&] { return killed_then(file, {"--uninstall"}); }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        const Ran r = step();
        EXPECT_EQ(r.status, 0) << r.err;
        // The killed installs' own work folders are gone; every look-alike is as it was.
        EXPECT_EQ(look_alikes(), before);
    }
    EXPECT_FALSE(fs::exists(prefix()));
}

TEST_F(DesktopInstall, AFileThatTurnsUpInTheProgramFolderAfterItsCheckStaysAndIsNamed) {
    home = dir.path / ODD_HOME;
    make_home();
    const auto file = release("0.4.0"), newer = release("0.5.0");
    const fs::path arrived = prefix() / "share" / "arrived";
    // Its lock file makes the uninstaller look at the program's lock, with flock, once it has
    // judged the folder; the installer makes the new copy readable right after its last check.
    write(settings() / "integrator.lock", "");
    const auto arriving = [&](const std::string& tool, const std::string& when) {
        path_variable = tools({{tool, "#!/bin/sh\ncase \"$*\" in " + when + ") printf late >\"$ORLENTA_TEST_ARRIVES\" ;; esac\n"
                                          "exec /usr/bin/" + tool + " \"$@\"\n"}})
                            .string();
        env_extra = {"ORLENTA_TEST_ARRIVES=" + arrived.string()};
    };

    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    arriving("flock", "*");
    const Ran removed = run_with_environment({uninstaller().string()}, environment());
    EXPECT_EQ(removed.status, 1);
    EXPECT_NE(removed.err.find("Usunieto pliki programu z " + prefix().string() +
                               ", ale folder zostaje: jest w nim to, czego instalator tam nie polozyl: share/arrived."),
              std::string::npos)
        << removed.err;
    EXPECT_EQ(file_content(arrived), "late");
    EXPECT_EQ(tree(prefix()), (std::vector<std::string>{"share/", "share/arrived"}));
    EXPECT_FALSE(fs::exists(entry()));

    fs::remove_all(prefix());
    usual_runs();
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    arriving("chmod", "\"755 \"*/tree");
    const Ran replaced = run(newer, {"--quiet"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    // The new copy in place, whole; the file in the work folder, with the folders that hold it.
    EXPECT_FALSE(fs::exists(arrived));
    const auto left = beside(prefix());
    ASSERT_EQ(left.size(), 4u);
    const fs::path work = data() / left[0].substr(0, left[0].size() - 1);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"old/", "old/share/", "old/share/arrived"}));
    EXPECT_EQ(file_content(work / "old" / "share" / "arrived"), "late");
    EXPECT_NE(replaced.err.find("W " + work.string() + " zostalo to, czego instalator tam nie polozyl, wiec zostaje: " +
                                "old/share/arrived."),
              std::string::npos)
        << replaced.err;
    usual_runs();
    const Ran uninstalled = run(file, {"--uninstall"});
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(file_content(work / "old" / "share" / "arrived"), "late");
}

TEST_F(DesktopInstall, TheUninstallRemovesOnlyFoldersThatInstallsMadeAndOnlyWhenEmpty) {
    const auto file = release("0.4.0"), newer = release("0.5.0");
    // A folder of the data folder that is a link to this one, as some desktops and dotfile tools
    // set it up: the installs make their folders there.
    const fs::path elsewhere = dir.path / "dotfiles";
    const auto linked = [&](const fs::path& at) {
        make_home();
        fs::create_directories(elsewhere);
        fs::create_symlink(elsewhere, at);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> homes = {
        {"empty applications and icon folders were there",
         [&] {
             make_home();
             fs::create_directories(entry().parent_path());
             fs::create_directories(icon(48).parent_path());
         }},
        {"the icons folder a link", [&] { linked(data() / "icons"); }},
        {"the icon theme's folder a link",
         [&] {
             fs::create_directories(data() / "icons");
             linked(data() / "icons" / "hicolor");
         }},
        {"the applications folder a link", [&] { linked(data() / "applications"); }},
        // Last: the program folder below is installed into this home.
        {"a home without .local", [&] { fs::create_directories(home); }},
    };
    for (const auto& [what, make] : homes) {
        SCOPED_TRACE(what);
        fs::remove_all(home);
        fs::remove_all(elsewhere);
        make();
        const auto before = tree(home);
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        // The update keeps account of what the first install made.
        ASSERT_EQ(run(newer, {"--quiet"}).status, 0);
        const Ran r = run(newer, {"--uninstall"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(home), before);
        EXPECT_EQ(tree(elsewhere), std::vector<std::string>{});
    }
    fs::remove_all(elsewhere);

    // A program folder whose parents the install made, in names a shell would mangle; a folder it
    // made that now holds another program's icon stays with it, and so does one that is reached
    // through a link now.
    const fs::path top = dir.path / "a \"b\" $c *[d]?", nested = top / "e" / "orlenta-integrator";
    ASSERT_EQ(run(file, {"--quiet", "--prefix=" + nested.string()}).status, 0);
    write(icon(16).parent_path() / "other.png", "theirs");
    const fs::path moved = dir.path / "moved-32x32";
    fs::rename(icon(32).parent_path().parent_path(), moved);
    fs::create_symlink(moved, icon(32).parent_path().parent_path());
    const Ran r = run(file, {"--uninstall", "--prefix=" + nested.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(top));
    EXPECT_EQ(tree(home), (std::vector<std::string>{".local/", ".local/share/", ".local/share/icons/",
                                                    ".local/share/icons/hicolor/", ".local/share/icons/hicolor/16x16/",
                                                    ".local/share/icons/hicolor/16x16/apps/",
                                                    ".local/share/icons/hicolor/16x16/apps/other.png",
                                                    ".local/share/icons/hicolor/32x32"}));
    EXPECT_TRUE(fs::is_directory(moved / "apps"));
}

TEST_F(DesktopInstall, AMountPointIsNoProgramFolderNorMayOneBeInsideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    make_home();
    const auto file = release("0.4.0");
    const std::string folder = prefix().string();
    {
        fs::create_directories(prefix());
        const Mounted disk("tmpfs", prefix(), "tmpfs", 0, dir.path);
        if (!disk.done()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
        const auto before = tree(home);
        for (const auto& args : {std::vector<std::string>{"--quiet"}, std::vector<std::string>{"--uninstall"}}) {
            SCOPED_TRACE(args[0]);
            const Ran r = run(file, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Folder " + folder + " nie moze byc folderem programu: jest punktem montowania"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(tree(home), before);
        }
    }
    fs::remove(prefix());

    // Another folder, with a file of its own under the name of one of the program's icons, bound
    // over a folder of an installed copy.
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const fs::path other = dir.path / "other";
    const fs::path bound_apps = prefix() / "share" / "icons" / "hicolor" / "16x16" / "apps";
    write(other / "orlenta-integrator.png", "theirs");
    const Mounted bound(other.c_str(), bound_apps, nullptr, MS_BIND, dir.path);
    ASSERT_TRUE(bound.done());
    const auto before = tree(home);
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
        {"install", {"/bin/sh", file.string(), "--quiet"}},
        {"--uninstall", {"/bin/sh", file.string(), "--uninstall"}},
        {"the uninstaller beside the program", {uninstaller().string()}},
    };
    for (const auto& [how, argv] : runs) {
        SCOPED_TRACE(how);
        const Ran r = run_with_environment(argv, environment());
        EXPECT_EQ(r.status, 1);
        // The mount point as the mount table names it: inside the copy's own folder.
        EXPECT_NE(r.err.find("Folder " + folder + " nie moze byc folderem programu: jest w nim punkt montowania (" +
                             fs::canonical(bound_apps).string() + ")."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tree(home), before);
        EXPECT_EQ(file_content(other / "orlenta-integrator.png"), "theirs");
    }
}

TEST_F(DesktopInstall, AFoldersListThatNamesAFolderNoInstallCouldHaveMadeIsNotFollowed) {
    const auto file = release("0.4.0");
    const fs::path music = home / "Music", list = prefix() / ".orlenta-integrator-folders";
    const std::string untrusted = "Lista folderow utworzonych przez instalacje (" + list.string() +
                                  ") wymienia folder, ktorego instalator nie mogl utworzyc: nie usuwam niczego "
                                  "spoza " + prefix().string() + ".";
    const std::string lines[] = {
        music.string(),
        (data() / "icons" / "hicolor" / ".." / ".." / ".." / ".." / "Music").string(),
        (data() / "icons" / "hicolor" / "48x48" / "apps" / "more").string(),
        "Music",
        // Above the program folder, but there before any install.
        home.string(),
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // A home without .local: the install makes it, and its list names what it made.
        fs::remove_all(home);
        fs::create_directories(music);
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        std::ofstream(list, std::ios::app) << line << "\n";
        const Ran r = run(file, {"--uninstall"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(untrusted), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(prefix()));
        EXPECT_TRUE(fs::is_directory(music));
        // Of a list not written by an installer nothing is followed, the lines that were true neither,
        // and nothing outside the program folder goes: the menu entry and the icons stay, named.
        EXPECT_TRUE(fs::is_regular_file(entry()));
        EXPECT_TRUE(fs::is_regular_file(icon(48)));
        EXPECT_NE(r.err.find("Zostaja skrot w menu i ikony: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(entry().string()), std::string::npos) << r.err;
    }

    // An update does not carry such a line over into the new copy's list.
    fs::remove_all(home);
    fs::create_directories(music);
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    std::ofstream(list, std::ios::app) << music.string() << "\n";
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    EXPECT_EQ(file_content(list).find("Music"), std::string::npos) << file_content(list);
    const Ran r = run(file, {"--uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_directory(music));
}

TEST_F(DesktopInstall, PurgeRemovesNothingOnASettingsFolderThatIsAMountPointNamesItAndEndsWith1) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    make_home();
    const auto file = release("0.4.0");
    // A share mounted on the settings folder, and another folder bound there.
    const fs::path other = dir.path / "other";
    const std::pair<const char*, std::function<std::unique_ptr<Mounted>()>> mounts[] = {
        {"a tmpfs", [&] { return std::make_unique<Mounted>("tmpfs", settings(), "tmpfs", 0, dir.path); }},
        {"a bind mount", [&] { return std::make_unique<Mounted>(other.c_str(), settings(), nullptr, MS_BIND, dir.path); }},
    };
    for (const auto& [what, mount] : mounts) {
        SCOPED_TRACE(what);
        fs::create_directories(settings());
        fs::create_directories(other);
        const auto disk = mount();
        if (!disk->done()) GTEST_SKIP() << "a file system cannot be mounted here";
        write(settings() / "connector.json", "{}");
        write(settings() / "device.key", "seed");
        write(settings() / "photos" / "a.jpg", "mine");
        const auto on_it = tree(settings());
        for (const auto& how : {std::vector<std::string>{"/bin/sh", file.string(), "--purge"},
                                std::vector<std::string>{uninstaller().string(), "--purge"}}) {
            SCOPED_TRACE(how[1]);
            if (!fs::exists(prefix())) {
                ASSERT_EQ(run(file, {"--quiet"}).status, 0);
            }
            const Ran r = run_with_environment(how, environment());
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Folder ustawien " + settings().string() +
                                 " jest punktem montowania (zamontowano na nim inny system plikow): zostaje "
                                 "nietkniety, niczego z niego nie usunieto. Zostaja w nim: device.key, "),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(tree(settings()), on_it);
            EXPECT_EQ(file_content(settings() / "device.key"), "seed");
            EXPECT_FALSE(fs::exists(prefix()));
        }
    }
}

TEST_F(DesktopInstall, PurgeNeverFollowsASettingsFolderThatIsALinkNamesWhatStaysThereAndEndsWith1) {
    make_home();
    const auto file = release("0.4.0");
    // The user keeps the settings elsewhere, with a link at the settings folder's place.
    const fs::path kept = dir.path / "kept settings", gone = dir.path / "gone";
    struct Case {
        const char* what;
        fs::path target;
        std::string stays;  // what the purge names as staying there
    };
    const Case cases[] = {
        {"a link to the settings", kept, " Zostaja w nim: device.key, "},
        {"a link that leads nowhere", gone, ""},
    };
    for (const auto& c : cases) {
        for (const auto& how : {std::vector<std::string>{"/bin/sh", file.string(), "--purge"},
                                std::vector<std::string>{uninstaller().string(), "--purge"}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + how[1]);
            fs::remove_all(kept);
            fs::remove_all(settings());
            write(kept / "connector.json", "{}");
            write(kept / "device.key", "seed");
            write(kept / "photos" / "a.jpg", "mine");
            fs::create_symlink(c.target, settings());
            const auto there = contents(kept);
            if (!fs::exists(prefix())) ASSERT_EQ(run(file, {"--quiet"}).status, 0);

            const Ran r = run_with_environment(how, environment());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out.find("Usunieto ustawienia"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("Folder ustawien " + settings().string() + " jest dowiazaniem do " + c.target.string() +
                                 ": zostaje nietkniety razem z tym, do czego prowadzi, niczego z niego nie usunieto." + c.stays),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(fs::read_symlink(settings()), c.target);
            EXPECT_EQ(contents(kept), there);
            EXPECT_FALSE(fs::exists(prefix()));
        }
    }
}

TEST_F(DesktopInstall, PurgeLeavesWhatIsMountedInsideTheSettingsFolderNamesItAndEndsWith1) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    make_home();
    const auto file = release("0.4.0");
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    write(settings() / "connector.json", "{}");
    write(settings() / "device.key", "seed");
    // Another folder bound inside the settings folder, and a link there to a third one.
    const fs::path other = dir.path / "other", linked = dir.path / "linked", point = settings() / "backup" / "mounted";
    write(other / "photos" / "a.jpg", "mine");
    write(linked / "b.txt", "mine");
    fs::create_directories(point);
    fs::create_symlink(linked, settings() / "link");
    const Mounted bound(other.c_str(), point, nullptr, MS_BIND, dir.path);
    if (!bound.done()) GTEST_SKIP() << "a folder cannot be bound here";

    for (const auto& how : {std::vector<std::string>{"/bin/sh", file.string(), "--purge"},
                            std::vector<std::string>{uninstaller().string(), "--purge"}}) {
        SCOPED_TRACE(how[1]);
        if (!fs::exists(prefix())) ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        const Ran r = run_with_environment(how, environment());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("W folderze ustawien " + settings().string() + " jest zamontowany inny system plikow: " +
                             point.string() + ". Zostaje nietkniety"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tree(other), (std::vector<std::string>{"photos/", "photos/a.jpg"}));
        EXPECT_EQ(file_content(other / "photos" / "a.jpg"), "mine");
        EXPECT_EQ(tree(linked), std::vector<std::string>{"b.txt"});
        EXPECT_EQ(tree(settings()), (std::vector<std::string>{"backup/", "backup/mounted/", "backup/mounted/photos/",
                                                              "backup/mounted/photos/a.jpg"}));
        EXPECT_FALSE(fs::exists(prefix()));
    }
}
