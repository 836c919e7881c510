// The installer as the person who installs the program at a clinic meets it: run by hand in a
// private HOME, with the stand-in release packed exactly as the real one. Its menu entry and
// icons, the folders it takes or refuses, its library check and the inputs that must leave an
// installed version working.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/as_nobody.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/test_installer.h"
#include "update/desktop_install_fixture.h"
#include "util/png.h"

using namespace orlenta;
using namespace orlenta::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Leftovers of an install: new files not yet renamed into place, or a version moved aside.
std::vector<std::string> half_done(const fs::path& root) {
    // The paths come from tree() relative to root, so only names below it count, not the path of
    // root itself. An empty result is what the tests expect after each run, whether the installer
    // succeeded or refused.
    std::vector<std::string> out;
    for (const auto& p : tree(root))
        if (p.find(".new.") != std::string::npos || p.find(".old.") != std::string::npos) out.push_back(p);
    return out;
}

// The value of `key` in the entry's [Desktop Entry] group.
std::string entry_value(const std::string& entry, const std::string& key) {
    // The first line that begins with `key=` wins. The equals sign is part of the match, so "Name"
    // does not pick up a line such as "Name[pl]=". For "Icon=orlenta-integrator" and the key
    // "Icon" the value starts at position 5. A missing key and an empty value both come back as an
    // empty string.
    std::istringstream in(entry);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// The library list of the installer (cmake/installer_libraries.txt): library, package.
std::vector<std::pair<std::string, std::string>> listed_libraries() {
    // The path is taken from the test source folder, so the result does not depend on where the
    // test is started. A file that cannot be opened gives an empty list rather than an error; the
    // check for libfbclient.so.2 in the InstallerLibraries test is what would notice that.
    std::ifstream in(fs::path(ORLENTA_TEST_SOURCE_DIR) / ".." / "cmake" / "installer_libraries.txt");
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string lib, package;
        // Words are split at blanks and anything after the second is ignored. A line with one word
        // gives an empty package.
        words >> lib >> package;
        out.emplace_back(lib, package);
    }
    return out;
}

}  // namespace

// Compares the home before the install with the home after the uninstall, and in between lets
// outside tools read the entry, not only string checks. The settings file is written before the
// first listing, so a plain uninstall must leave it where it was as well as take away every folder
// the install made.
TEST_F(DesktopInstall, PutsAValidEntryAndIconsInPlaceThatStartTheProgramAndUninstallLeavesNothingBehind) {
    // A home whose path the entry's Exec line must quote and escape; no XDG_DATA_HOME.
    home = dir.path / "Jan \"Kowalski\" $HOME \\ ż";
    make_home();
    write(settings() / "connector.json", "{}");
    // Must be taken after the settings are written and before the first run of the installer,
    // since the last line of the test compares against it.
    const auto before = tree(home);
    const auto file = release("0.4.0");

    const Ran installed = run(file);
    ASSERT_EQ(installed.status, 0) << installed.err;
    // The validator can print warnings and still end with status 0, so both the status and the
    // empty output are checked.
    const Ran valid = run_with_environment({"/usr/bin/desktop-file-validate", entry().string()}, environment());
    EXPECT_EQ(valid.status, 0);
    EXPECT_EQ(valid.out + valid.err, "");
    const std::string text = file_content(entry());
    EXPECT_EQ(entry_value(text, "Name"), "Integrator Orlenta");
    EXPECT_EQ(entry_value(text, "Comment"), "Migracje danych z Tessavo i paragony z panelu Orlenta na kasie fiskalnej");
    EXPECT_EQ(entry_value(text, "Icon"), "orlenta-integrator");
    EXPECT_EQ(entry_value(text, "Categories"), "Office;Finance;");
    // Qt names the program's windows' class after the product name.
    EXPECT_EQ(entry_value(text, "StartupWMClass"), orlenta::test::FakeApp().context().product_name);
    // Each size is decoded and measured, because a picture of the wrong size in a size's folder
    // would still be a file in the right place. For 48 the decoded picture must be 48 by 48.
    for (int size : ICON_SIZES) {
        SCOPED_TRACE(size);
        const std::string bytes = file_content(icon(size));
        // The decoder gets a pointer into `bytes`, not a copy, so the string has to be a named
        // variable that outlives the call.
        auto image = decode_png({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, static_cast<std::uint32_t>(size));
        EXPECT_EQ(image->height, static_cast<std::uint32_t>(size));
    }

    // GLib's launcher reads the Exec line back as the program's path.
    const Ran launched = run_with_environment({"/usr/bin/gio", "launch", entry().string()}, environment());
    ASSERT_EQ(launched.status, 0) << launched.err;
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
    EXPECT_EQ(file_content(started), "started " + prefix().string() + " old-process-gone=yes\n");

    // Started as a program of its own, as the README says.
    const Ran removed = run_with_environment({uninstaller().string()}, environment());
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(tree(home), before);
}

// Each case starts from a fresh install of 0.4.0, marks it, spoils one thing and then runs an
// installer that has to fail. Afterwards the home must list exactly what it did after the
// spoiling, and with --start the old version must be running again unless the case says otherwise.
TEST_F(DesktopInstall, BadInputsLeaveTheInstalledVersionWorkingAndSayWhatIsWrong) {
    const auto old_release = release("0.4.0");
    const auto new_release = release("0.5.0");
    const auto unloadable = release("0.5.0", fs::path(NEEDS_GONE_LIBRARY));
    std::string cut = file_content(new_release);
    // Taking bytes off the end leaves the beginning of the script whole, so it still runs and has
    // to find the damage itself. The release must be longer than 200 bytes, or the unsigned
    // subtraction would wrap round to a huge size.
    cut.resize(cut.size() - 200);
    const fs::path damaged = dir.path / "damaged.sh";
    write(damaged, cut);
    const fs::path gone_home = dir.path / "gone" / "home";
    write(dir.path / "home-file", "mine");
    // Every library of the list but two, in a folder the installer is told to look in alone.
    const fs::path libs = dir.path / "libs";
    // Empty files are enough: the expected message names only the two that were left out, so the
    // others count as found by name. The two also have to appear with their packages in the apt
    // line, libsodium23 and libfbclient2.
    for (const auto& [lib, package] : listed_libraries())
        if (lib != "libsodium.so.23" && lib != "libfbclient.so.2") write(libs / lib, "");

    // One bad input. A null `spoil` leaves the installed version as it is, `env` holds variables
    // for the failing run alone, and `restarts_old` is false where that run gets no usable home
    // and so the test does not look for a restarted program.
    struct Case {
        const char* what;
        fs::path installer;
        std::function<void()> spoil;
        std::vector<std::string> env;
        std::string says;
        bool restarts_old = true;
    };
    // The messages are built once, before the loop, while the `spoil` functions ask for their
    // paths when they run. Both agree only as long as `home` and the data folder stay the same
    // through the whole test.
    const Case cases[] = {
        {"a damaged payload", damaged, nullptr, {}, "Instalator jest uszkodzony: pobierz go jeszcze raz"},
        {"missing libraries",
         new_release,
         nullptr,
         {"ORLENTA_INSTALL_LIBRARY_PATH=" + libs.string()},
         "Brakuje bibliotek, ktorych program potrzebuje: libsodium.so.23 libfbclient.so.2\n"
         "Zainstaluj je i uruchom instalator jeszcze raz:\n"
         "sudo apt install libsodium23 libfbclient2\n"},
        {"a library the loader cannot find", unloadable, nullptr, {},
         "Brakuje bibliotek, ktorych program potrzebuje: libinstaller_gone_library.so\n"
         "Pakietu tych bibliotek instalator nie zna: libinstaller_gone_library.so\n"},
        {"a file where the applications folder should be", new_release,
         [this] {
             // The folder already holds the installed entry, so it must go with its content before
             // a file can take its name.
             fs::remove_all(data() / "applications");
             write(data() / "applications", "mine");
         },
         {}, (data() / "applications").string() + " nie jest folderem"},
        {"a folder where the menu entry goes", new_release,
         [this] {
             fs::remove(entry());
             fs::create_directory(entry());
         },
         {}, "W miejscu " + entry().string() + " jest cos innego niz plik"},
        {"a folder where an icon goes", new_release,
         [this] {
             fs::remove(icon(48));
             fs::create_directory(icon(48));
         },
         {}, "W miejscu " + icon(48).string() + " jest cos innego niz plik"},
        {"neither XDG_DATA_HOME nor HOME", new_release, nullptr, {"HOME=", "XDG_DATA_HOME="},
         "Zmienna HOME nie jest ustawiona: nie wiem, gdzie jest folder domowy.", false},
        // A home that the install would have to make, with everything in it; its uninstall could
        // not take that back.
        {"a home that is not there", new_release, nullptr, {"HOME=" + gone_home.string()},
         "Folder domowy " + gone_home.string() + " (zmienna HOME) nie istnieje albo nie jest folderem: instalator go "
         "nie zaklada. Niczego nie zmieniam.",
         false},
        {"a home that is not there, below the data folder named apart", new_release, nullptr,
         {"HOME=" + gone_home.string(), "XDG_DATA_HOME=" + (gone_home / "data").string()},
         "Folder domowy " + gone_home.string() + " (zmienna HOME) nie istnieje", false},
        {"a file as the home", new_release, nullptr, {"HOME=" + (dir.path / "home-file").string()},
         "Folder domowy " + (dir.path / "home-file").string() + " (zmienna HOME) nie istnieje albo nie jest folderem",
         false},
        {"a relative HOME", new_release, nullptr, {"HOME=home"},
         "Zmienna HOME (home) nie jest sciezka bezwzgledna: nie wiem, gdzie jest folder domowy. Niczego nie zmieniam.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the install of the old version would run with the variables of the case
        // before, for example an empty HOME, and fail before the case had begun.
        env_extra.clear();
        fs::remove_all(home);
        // The old version is then installed without --start, so if this file turns up later, it
        // was the failing run that started the program.
        fs::remove(started);
        make_home();
        ASSERT_EQ(run(old_release, {"--quiet"}).status, 0);
        // Marks of the installed version that a new one would not have.
        std::ofstream(prefix() / "bin" / "orlenta-integrator", std::ios::app) << "# the old version\n";
        std::ofstream(entry(), std::ios::app) << "X-Old-Version=true\n";
        if (c.spoil) c.spoil();
        // Taken after the spoiling, because the installer has to leave the user's odd file or
        // folder alone too, not put the earlier state back.
        const auto spoiled = tree(home);
        // Read after the spoiling as well. The added X-Old-Version line is part of this text, so
        // an entry that was rewritten on the way and not restored would differ here even though
        // the listing of names is the same.
        const std::string old_entry = file_content(entry());

        env_extra = c.env;
        const Ran r = run(c.installer, {"--quiet", "--start"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(tree(home), spoiled);
        EXPECT_EQ(file_content(entry()), old_entry);
        EXPECT_EQ(half_done(home), std::vector<std::string>{});
        // Looks at the parent, dir.path / "gone", so that not even the first missing folder on the
        // way to the home may be made.
        EXPECT_FALSE(fs::exists(gone_home.parent_path()));
        EXPECT_EQ(file_content(dir.path / "home-file"), "mine");
        // The temporary folder has to be empty again after a failure too, so whatever was unpacked
        // there is cleared on each of these ways out.
        EXPECT_EQ(tree(temp), std::vector<std::string>{});
        if (c.restarts_old) {
            // The status was 1, yet --start must still bring back the version that was there
            // before: someone whose update fails should not be left without a running program.
            ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 20s));
            EXPECT_EQ(file_content(started), "started " + prefix().string() + " old-process-gone=yes\n");
        }
    }
}

// Covers two kinds of link: to a file, which a plain write would follow and overwrite, and to a
// folder, into which a plain move would drop the new icon under its temporary name or its own.
// Both targets are checked afterwards to be untouched.
TEST_F(DesktopInstall, ALinkPlantedAtTheEntrysOrAnIconsNameIsReplacedNeverWrittenThrough) {
    make_home();
    const auto file = release("0.4.0");
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const fs::path victim = dir.path / "victim", victim_folder = dir.path / "victim-folder";
    write(victim, "mine");
    fs::create_directories(victim_folder);
    // The places must be free first, as creating a symlink over an existing file fails.
    for (const auto& p : {entry(), icon(48), icon(32)}) fs::remove(p);
    fs::create_symlink(victim, entry());
    fs::create_symlink(victim, icon(48));
    fs::create_symlink(victim_folder, icon(32));

    // Over the copy that wrote them: its places are taken back.
    const Ran r = run(file, {"--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_content(victim), "mine");
    EXPECT_TRUE(fs::is_empty(victim_folder));
    for (const auto& p : {entry(), icon(48), icon(32)}) {
        SCOPED_TRACE(p.string());
        // symlink_status looks at the name itself. The plain status would follow a link, and one
        // left pointing at the victim file would pass as a regular file.
        EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::regular);
    }
    // This home has a plain path, so the Exec value stands without quotes and can be compared as
    // it is, unlike the one in the first test.
    EXPECT_EQ(entry_value(file_content(entry()), "Exec"), prefix().string() + "/bin/orlenta-integrator");
}

// Tries each unsuitable folder three ways: install, uninstall with --purge, and the installed
// uninstaller with --purge. One install at the start serves the whole table, because no run may
// change anything; the listing covers all of dir.path, so files outside the home are watched too.
// The settings files are there for --purge to have something to lose.
TEST_F(DesktopInstall, RefusesEveryFolderThatIsNoInstalledCopyAndChangesNothing) {
    make_home();
    write(settings() / "connector.json", "{}");
    write(settings() / "device.key", "seed");
    const auto file = release("0.4.0");
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const fs::path program = prefix() / "bin" / "orlenta-integrator";
    // Links to the program where one puts it on the PATH: in the home folder, and in the folder
    // above the settings folder.
    fs::create_directories(home / "bin");
    // These links make the home and the .config folder look like a program folder to a check that
    // only asks whether bin/orlenta-integrator exists.
    fs::create_symlink(program, home / "bin" / "orlenta-integrator");
    fs::create_directories(home / ".config" / "bin");
    fs::create_symlink(program, home / ".config" / "bin" / "orlenta-integrator");
    const fs::path link_to_program = dir.path / "link-to-program", link_to_home = dir.path / "link-to-home";
    fs::create_symlink(prefix(), link_to_program);
    fs::create_symlink(home, link_to_home);
    // Another program's files beside a copy of ours, in a folder whose name a shell, a text or a
    // line-by-line reader would mangle.
    const fs::path other = dir.path / "other \"$HOME\" \\ `x`\n\xff";
    write(other / "bin" / "orlenta-integrator", file_content(program));
    write(other / "bin" / "other-program", "mine");
    write(other / "share" / "other" / "data", "mine");
    const fs::path dangling = dir.path / "dangling";
    fs::create_directories(dangling / "bin");
    // A check that follows the link finds nothing and could take the folder for one without a
    // program. The name is taken all the same, so it must be refused.
    fs::create_symlink(dir.path / "gone", dangling / "bin" / "orlenta-integrator");

    // A data folder whose path holds a line feed, beside a file of the user's named as its first line.
    const fs::path split_data = dir.path / "t\nx";
    fs::create_directories(split_data);
    write(dir.path / "t", "mine");

    struct Case {
        const char* what;
        std::string prefix;
        std::string says;
        std::vector<std::string> env = {};
    };
    const std::string config = (home / ".config").string();
    // The expected texts show how a path is repeated to the user: only trailing slashes are
    // dropped, so home + "//bin/../" is reported as home + "//bin/..", yet it is still recognised
    // as the home folder. That path resolves because home/bin was made above for the link.
    const Case cases[] = {
        {"the home folder", home.string(), "Folder " + home.string() + " nie moze byc folderem programu: to folder domowy."},
        {"the home folder by a roundabout path", home.string() + "//bin/../",
         "Folder " + home.string() + "//bin/.. nie moze byc folderem programu: to folder domowy."},
        {"/", "/", "Folder / nie moze byc folderem programu: niczego nie zmieniam."},
        {"an empty value", "", "Nie podano folderu programu (puste --prefix): niczego nie zmieniam."},
        {"blanks only", " \t ", "Nie podano folderu programu (puste --prefix): niczego nie zmieniam."},
        {"a link to the program folder", link_to_program.string(),
         link_to_program.string() + " jest dowiazaniem, nie folderem programu: niczego nie zmieniam."},
        {"a link to the home folder", link_to_home.string(), link_to_home.string() + " jest dowiazaniem"},
        {"a folder with other files", other.string(), other.string()},
        {"the folder above the settings folder", config,
         "Folder " + config + " nie moze byc folderem programu: jest w nim folder ustawien programu (" +
             settings().string() + "). Niczego nie zmieniam."},
        {"a dangling program link", dangling.string(), "W " + dangling.string() + " jest cos innego niz zainstalowany program"},
        // The folders the menu entry and the icons go into, which the program folder would take with it.
        {"the applications folder", entry().parent_path().string(),
         "Folder " + entry().parent_path().string() + " nie moze byc folderem programu: tam instalator kladzie skrot "
             "programu w menu (" + entry().string() + "). Niczego nie zmieniam."},
        {"the icons folder", (data() / "icons").string(),
         "Folder " + (data() / "icons").string() + " nie moze byc folderem programu: tam instalator kladzie ikone "
             "programu (" + icon(16).string() + "). Niczego nie zmieniam."},
        {"an icon size's folder", icon(48).parent_path().parent_path().string(),
         "tam instalator kladzie ikone programu (" + icon(48).string() + ")"},
        // Where --uninstall unpacks.
        {"the temporary folder", temp.string(),
         "Folder " + temp.string() + " nie moze byc folderem programu: to folder tymczasowy."},
        {"a data folder with a line feed in its path", prefix().string(),
         "Sciezka folderu danych uzytkownika " + split_data.string() +
             " zawiera znak nowej linii, ktorego instalator nie obsluguje: niczego nie zmieniam.",
         {"XDG_DATA_HOME=" + split_data.string()}},
    };
    // The third way runs the uninstaller of the good copy against a bad folder, so it also depends
    // on the earlier runs having left that copy alone.
    const std::pair<const char*, std::function<Ran(const std::string&)>> runs[] = {
        {"install", [&](const std::string& p) { return run(file, {"--quiet", "--start", "--prefix=" + p}); }},
        {"--uninstall --purge", [&](const std::string& p) { return run(file, {"--uninstall", "--purge", "--prefix=" + p}); }},
        {"the uninstaller beside the program",
         [&](const std::string& p) { return run_with_environment({uninstaller().string(), "--purge", "--prefix=" + p}, environment()); }},
    };
    const auto before = tree(dir.path);
    for (const auto& c : cases) {
        for (const auto& [how, run_it] : runs) {
            SCOPED_TRACE(std::string(c.what) + ", " + how);
            // Assigned for every case, so the XDG_DATA_HOME of the line feed case does not reach
            // the others; the clear after the loop does the same for the runs below.
            env_extra = c.env;
            const Ran r = run_it(c.prefix);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            // Never the installer's own files beside their places.
            EXPECT_EQ(r.err.find(".new."), std::string::npos) << r.err;
            // Checked after every single run, so a change is reported under the case and the way
            // of running that made it.
            EXPECT_EQ(tree(dir.path), before);
        }
    }
    env_extra.clear();
    EXPECT_FALSE(fs::exists(started));
    EXPECT_EQ(file_content(dir.path / "t"), "mine");

    // A file where a folder above the program folder goes.
    const fs::path under_file = dir.path / "t" / "orlenta-integrator";
    // Here the program folder does not exist and cannot be made, as its parent "t" is a file. The
    // message has to name both: what is in the way and what was to go there.
    const Ran under = run(file, {"--quiet", "--prefix=" + under_file.string()});
    EXPECT_EQ(under.status, 1);
    EXPECT_NE(under.err.find((dir.path / "t").string() + " nie jest folderem: nie ma gdzie polozyc folderu programu " +
                             under_file.string()),
              std::string::npos)
        << under.err;
    EXPECT_EQ(tree(dir.path), before);

    // A home where those folders are not there yet, or empty: the same reason, and nothing made.
    for (const bool empty : {false, true}) {
        // Starts from a bare home, since above these folders held the entry and icons of an
        // installed copy. An empty or missing folder is otherwise accepted as a program folder, so
        // here the refusal has to come from where the folder lies and not from what is in it.
        fs::remove_all(home);
        fs::create_directories(home);
        if (empty) fs::create_directories(entry().parent_path());
        for (const auto& [folder, says] : {std::pair{entry().parent_path(), "skrot programu w menu"},
                                          std::pair{data() / "icons", "ikone programu"}}) {
            SCOPED_TRACE(folder.string() + (empty ? ", empty" : ", not there"));
            const auto bare = tree(dir.path);
            const Ran r = run(file, {"--quiet", "--prefix=" + folder.string()});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Folder " + folder.string() + " nie moze byc folderem programu: tam instalator kladzie " + says),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(tree(dir.path), bare);
        }
    }
}

// The first run takes an empty folder, the second takes the copy the first one made. The list in
// that copy is then compared with what is really on the disk, because a file missing from it would
// later be treated as somebody else's.
TEST_F(DesktopInstall, AnEmptyFolderAndAnInstalledCopyAreTakenAndTheCopyCarriesTheListOfItsFiles) {
    make_home();
    const fs::path empty = dir.path / "empty";
    fs::create_directories(empty);
    ASSERT_EQ(run(release("0.4.0"), {"--quiet", "--prefix=" + empty.string()}).status, 0);
    EXPECT_EQ(run(release("0.4.0"), {"--quiet", "--prefix=" + empty.string()}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(empty / "bin" / "orlenta-integrator"));
    // One line a file or folder, under a first line that names the list's kind.
    std::vector<std::string> listed;
    std::istringstream list(file_content(empty / ".orlenta-integrator-files"));
    std::string line;
    std::getline(list, line);
    EXPECT_EQ(line, "orlenta-integrator files 1");
    while (std::getline(list, line)) listed.push_back(line.substr(2) + (line[0] == 'd' ? "/" : ""));
    // Each line is a kind letter, a blank and a path. "d bin" becomes "bin/" and "f
    // bin/orlenta-integrator" becomes "bin/orlenta-integrator", the form tree() uses. Sorting
    // makes the order of the list irrelevant.
    std::sort(listed.begin(), listed.end());
    auto all = tree(empty);
    // The list does not name itself, so it is taken out before the comparison.
    std::erase(all, ".orlenta-integrator-files");
    EXPECT_EQ(listed, all);
}

TEST_F(DesktopInstall, CopiesOfThisAndEarlierVersionsAreKnownByTheirListOrTheirExactLayout) {
    make_home();
    const auto file = release("0.4.0");
    const fs::path list = prefix() / ".orlenta-integrator-files", folders = prefix() / ".orlenta-integrator-folders",
                   extra = prefix() / "share" / "notes.txt";
    // What the versions before put there: the same files without the list of the folders that
    // installs made outside the program folder, and before that without any list.
    struct Version {
        const char* what;
        std::function<void()> make;
    };
    const Version versions[] = {
        {"this version", [] {}},
        {"a list of files alone",
         [&] {
             fs::remove(folders);
             // The older list did not name the folders file either. If its line stayed, the list
             // would name a file that is not there, which is not what that version left behind.
             // The ASSERT leaves only this function, not the test.
             std::string text = file_content(list);
             const std::string line = "f .orlenta-integrator-folders\n";
             ASSERT_NE(text.find(line), std::string::npos);
             write(list, text.erase(text.find(line), line.size()));
         }},
        {"no list",
         [&] {
             fs::remove(folders);
             fs::remove(list);
         }},
    };
    // Each version goes through four steps: refused with an extra file, replaced without it,
    // turned back into the old layout, and removed. The removal also clears the way for the next
    // round.
    for (const auto& v : versions) {
        SCOPED_TRACE(v.what);
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        v.make();
        // A file that the list does not name makes the folder something else.
        write(extra, "mine");
        const auto spoiled = tree(home);
        EXPECT_EQ(run(file, {"--quiet"}).status, 1);
        EXPECT_EQ(run(file, {"--uninstall"}).status, 1);
        EXPECT_EQ(tree(home), spoiled);
        // Exactly what that version put there: replaced, and removed.
        fs::remove(extra);
        const Ran replaced = run(file, {"--quiet"});
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_TRUE(fs::exists(folders));
        // The replacement has just written the current lists, so the old layout must be made again
        // for the uninstall to meet it.
        v.make();
        const Ran removed = run(file, {"--uninstall"});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_FALSE(fs::exists(prefix()));
    }
}

// The lock is held by the test's own process, while the program is a separate process running the
// installed file. That lets the test have the lock without the program and the program without the
// lock, and see which of the two decides.
TEST_F(DesktopInstall, WhileACopyHoldsTheProgramsLockNothingIsInstalledOrRemovedAndTheProcessIsNamed) {
    make_home();
    // A real executable as the program, so that the running process shows its file.
    const auto file = release("0.4.0", fs::path("/usr/bin/sleep"));
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const std::string program = (prefix() / "bin" / "orlenta-integrator").string();
    // Starts the installed copy of sleep for 600 seconds, far longer than the test needs, so it
    // has to be ended by end_program. A failed start is only an EXPECT, because ASSERT cannot be
    // used in a function that returns a value.
    const auto start_program = [&] {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        return pid;
    };
    const auto end_program = [](pid_t pid) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    };
    // Runs the three ways of changing the installed copy and expects each to fail with this text
    // and leave the home as it was. The text is given as the uninstaller words it.
    const auto refusals = [&](const std::string& says) {
        const auto before = tree(home);
        const std::pair<const char*, std::vector<std::string>> runs[] = {
            {"--uninstall", {"/bin/sh", file.string(), "--uninstall"}},
            {"the uninstaller beside the program", {uninstaller().string(), "--purge"}},
            {"install", {"/bin/sh", file.string(), "--quiet"}},
        };
        for (const auto& [how, argv] : runs) {
            SCOPED_TRACE(how);
            const Ran r = run_with_environment(argv, environment());
            EXPECT_EQ(r.status, 1);
            std::string expected = says;
            const auto what = expected.rfind("odinstalowanie");
            // The install names the other tool at the end of the sentence. The last
            // "odinstalowanie", 14 letters, is replaced, so "uruchom odinstalowanie jeszcze raz"
            // is expected as "uruchom instalator jeszcze raz". Texts without that word are used
            // unchanged.
            if (std::string(how) == "install" && what != std::string::npos) expected.replace(what, 14, "instalator");
            EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
            EXPECT_EQ(tree(home), before);
        }
    };

    {
        orlenta::test::ProgramLock running(settings());
        ASSERT_TRUE(running.held());
        const pid_t pid = start_program();
        refusals("Program jest uruchomiony (proces " + std::to_string(pid) +
                 "). Zakoncz go w menu jego ikony w zasobniku („Zakończ”) i uruchom odinstalowanie jeszcze raz.");
        // end_program also waits for the process, so it is certain to be gone before the next
        // check. The lock is still held then, and the refusal must stay, only without a process
        // number.
        end_program(pid);
        refusals("Program jest uruchomiony. Zakoncz go w menu jego ikony w zasobniku („Zakończ”) i uruchom odinstalowanie");
    }
    // Something else at the lock's name: nobody can tell, so nothing is touched.
    const fs::path lock = settings() / "integrator.lock";
    const std::string odd = "W miejscu " + lock.string() + " jest cos innego niz plik blokady programu";
    fs::remove(lock);
    // The target does not exist, so opening the lock by its name would either fail or create a
    // file elsewhere. The link itself must be the reason for the refusal.
    fs::create_symlink(dir.path / "elsewhere", lock);
    refusals(odd);
    fs::remove(lock);
    fs::create_directory(lock);
    refusals(odd);
    fs::remove(lock);
    // A file of another user, which the program refuses as well.
    if (::geteuid() == 0) {
        write(lock, "");
        const auto [uid, gid] = orlenta::test::nobody_ids();
        // Only root may give a file to another user, so without root this case is left out.
        ASSERT_EQ(::chown(lock.c_str(), uid, gid), 0);
        refusals("Plik blokady " + lock.string() + " nalezy do innego uzytkownika albo nie wolno go zmieniac");
        fs::remove(lock);
    }

    // The lock decides: a process of the program that holds none is no running copy.
    const pid_t stray = start_program();
    const Ran removed = run(uninstaller());
    // Ended before the results are checked, so a failed check cannot leave the process running.
    end_program(stray);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(prefix()));
    EXPECT_FALSE(fs::exists(entry()));
}

// Has two halves. First, with no copy in the program folder, whatever stands at the places of the
// entry or icons stops the install and is left as it was. Then, with a copy installed, the
// uninstall may take only what that install wrote, even if other files carry the program's name.
TEST_F(DesktopInstall, AnInstallTakesOverOnlyTheEntryAndIconsOfTheCopyItReplacesAndTheUninstallRemovesOnlyThose) {
    const auto file = release("0.4.0");
    const fs::path victim = dir.path / "victim", elsewhere = dir.path / "elsewhere";
    const std::string not_theirs =
        "Skrot programu albo ikona juz sa na swoim miejscu, ale nie zapisala ich instalacja z " + prefix().string() +
        ": ";
    // `named` lists the paths the message has to mention besides `says`; it is empty where `says`
    // already holds the path.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<fs::path> named;
        std::string says;
    };
    const Case cases[] = {
        {"the user's own menu entry", [&] { write(entry(), "[Desktop Entry]\nName=Mine\n"); }, {entry()}, not_theirs},
        {"the user's own icon of the program's name", [&] { write(icon(48), "mine"); }, {icon(48)}, not_theirs},
        {"a link at the entry's name",
         [&] {
             fs::create_directories(entry().parent_path());
             fs::create_symlink(victim, entry());
         },
         {entry()}, not_theirs},
        {"another copy's entry and icons",
         [&] { ASSERT_EQ(run(file, {"--quiet", "--prefix=" + elsewhere.string()}).status, 0); },
         {entry(), icon(16), icon(256)}, not_theirs},
        // What stands in the way is named, not taken for an entry or an icon.
        {"a folder at the entry's name", [&] { fs::create_directories(entry()); }, {},
         "W miejscu " + entry().string() + " jest cos innego niz plik: usun to i uruchom instalator jeszcze raz"},
        {"a file where an icon size's folder goes", [&] { write(icon(48).parent_path().parent_path(), "mine"); }, {},
         icon(48).parent_path().parent_path().string() +
             " nie jest folderem: nie ma gdzie polozyc orlenta-integrator.png"},
    };
    write(victim, "mine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        // The other copy lives outside the home, so clearing the home alone would leave it there
        // for the cases that follow.
        fs::remove_all(elsewhere);
        make_home();
        c.make();
        // Taken after `make`, so in the case of the other copy its entry and icons are part of
        // what must stay.
        const auto before = tree(home);
        const Ran r = run(file, {"--quiet", "--start"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        for (const auto& p : c.named) EXPECT_NE(r.err.find(p.string()), std::string::npos) << p << "\n" << r.err;
        EXPECT_EQ(tree(home), before);
        EXPECT_EQ(half_done(home), std::vector<std::string>{});
        EXPECT_EQ(file_content(victim), "mine");
    }
    // Although each run had --start, there was no earlier version in the program folder to bring
    // back.
    EXPECT_FALSE(fs::exists(started));

    // Icons of the program's name that no installer wrote, beside those an install wrote.
    fs::remove_all(home);
    fs::remove_all(elsewhere);
    make_home();
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const fs::path theme = data() / "icons" / "hicolor";
    write(theme / "scalable" / "apps" / "orlenta-integrator.svg", "<svg/>");
    write(theme / "512x512" / "apps" / "orlenta-integrator.png", "mine");
    const auto installed = tree(home);
    // A mistyped --prefix: a folder with no copy in it, whose entry and icons are the copy's above.
    const std::string typo = (data() / "orlenta-integratr").string();
    const std::pair<const char*, std::vector<std::string>> mistyped[] = {
        {"--uninstall", {"/bin/sh", file.string(), "--uninstall", "--prefix=" + typo}},
        {"the uninstaller beside the program", {uninstaller().string(), "--prefix=" + typo}},
    };
    for (const auto& [how, argv] : mistyped) {
        SCOPED_TRACE(how);
        const Ran r = run_with_environment(argv, environment());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("W " + typo + " nie ma programu orlenta-integrator: niczego nie usuwam."), std::string::npos)
            << r.err;
        EXPECT_EQ(tree(home), installed);
    }
    const Ran removed = run(file, {"--uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // The two foreign icons stay, and with them the folders that lead to them, even those the
    // install had to make. The applications folder and the folders of the installed icon sizes are
    // gone.
    EXPECT_EQ(tree(home),
              (std::vector<std::string>{".config/", ".local/", ".local/share/", ".local/share/icons/",
                                        ".local/share/icons/hicolor/", ".local/share/icons/hicolor/512x512/",
                                        ".local/share/icons/hicolor/512x512/apps/",
                                        ".local/share/icons/hicolor/512x512/apps/orlenta-integrator.png",
                                        ".local/share/icons/hicolor/scalable/",
                                        ".local/share/icons/hicolor/scalable/apps/",
                                        ".local/share/icons/hicolor/scalable/apps/orlenta-integrator.svg"}));
}

// Each way of placing the client goes through the whole life of a copy: install, update,
// uninstall, install again into what was left, and at last a refusal once files of another kind
// lie beside it.
TEST_F(DesktopInstall, TheFirebirdClientPutIntoTheProgramFolderIsKeptByAnUpdateAndTheUninstallAndAnythingElseIsNamed) {
    const auto file = release("0.4.0"), newer = release("0.5.0");
    const fs::path bin = prefix() / "bin", client = dir.path / "firebird" / "libfbclient.so.2";
    write(client, "client");
    // What the user put into bin/: a file's path and content, a link's path and target.
    const auto firebird = [&] {
        std::vector<std::string> out;
        for (const auto& p : tree(bin)) {
            // The program's own two files are left out, since an update replaces them and the
            // uninstall removes them.
            if (p == "orlenta-integrator" || p == "orlenta-integrator-uninstall") continue;
            const fs::path at = bin / p;
            // The link has to be asked about first, because is_regular_file follows it and would
            // report the content of its target. A copied library gives "libfbclient.so.2 =
            // client", a link gives its name, " -> " and the target, and a folder just its name.
            out.push_back(p + (fs::is_symlink(at)          ? " -> " + fs::read_symlink(at).string()
                               : fs::is_regular_file(at) ? " = " + file_content(at)
                                                         : ""));
        }
        return out;
    };
    struct Case {
        const char* what;
        std::function<void()> put;
        std::string says;
    };
    const Case cases[] = {
        {"the library in bin/", [&] { write(bin / "libfbclient.so.2", "client"); }, "bin/libfbclient.so.2"},
        {"a link to it in bin/", [&] { fs::create_symlink(client, bin / "libfbclient.so.2"); }, "bin/libfbclient.so.2"},
        {"the folder bin/fbclient/",
         [&] {
             write(bin / "fbclient" / "libfbclient.so.2", "client");
             write(bin / "fbclient" / "plugins" / "libEngine13.so", "plugin");
         },
         "bin/fbclient/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        make_home();
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        c.put();
        const auto put = firebird();

        const Ran updated = run(newer, {"--quiet"});
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_EQ(firebird(), put);
        EXPECT_EQ(half_done(home), std::vector<std::string>{});

        const Ran removed = run(uninstaller());
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_NE(removed.out.find("Biblioteka klienta Firebird, ktora tam polozono, zostaje: " + prefix().string() + " (" +
                                   c.says + ")."),
                  std::string::npos)
            << removed.out;
        EXPECT_EQ(firebird(), put);
        EXPECT_FALSE(fs::exists(entry()));
        // With the list gone the folder is no longer an installed copy, so the next install has to
        // accept it for holding nothing but the client.
        EXPECT_FALSE(fs::exists(prefix() / ".orlenta-integrator-files"));

        // The folder the uninstall left with the client in it is taken by the next install.
        const Ran again = run(file, {"--quiet"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(firebird(), put);

        // Anything else is named, and neither the update nor the uninstall goes ahead.
        write(bin / "notes.txt", "mine");
        write(prefix() / "share" / "other" / "data", "mine");
        const auto spoiled = tree(home);
        const std::pair<const char*, std::function<Ran()>> refused[] = {
            {"the update", [&] { return run(newer, {"--quiet"}); }},
            {"the uninstall", [&] { return run(uninstaller()); }},
        };
        for (const auto& [how, run_it] : refused) {
            SCOPED_TRACE(how);
            const Ran r = run_it();
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("W " + prefix().string() + " jest cos innego niz zainstalowany program: "), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("Instalator nie polozyl tam: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("bin/notes.txt"), std::string::npos) << r.err;
            // A foreign folder is named once, as "share/other/", and not file by file, which the
            // next check confirms. The client is not named either, as it is allowed to be there.
            EXPECT_NE(r.err.find("share/other/"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("share/other/data"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("fbclient"), std::string::npos) << r.err;
            EXPECT_EQ(tree(home), spoiled);
        }
    }
}

// The library list must name what the real program links against, with the Debian package that
// holds each library on this machine.
TEST(InstallerLibraries, NameEveryLibraryOfTheProgramAndTheFirebirdClientWithItsPackage) {
#ifndef ORLENTA_PROGRAM
    // The build defines ORLENTA_PROGRAM with the path of the real program; without it there is
    // nothing to read the libraries from.
    GTEST_SKIP() << "the program is not built";
#else
    const auto listed = listed_libraries();
    std::set<std::string> names;
    for (const auto& [lib, package] : listed) names.insert(lib);
    // Asked for by name, because the loop below covers only the libraries recorded in the program
    // file itself.
    EXPECT_TRUE(names.count("libfbclient.so.2"));

    const Ran elf = run_with_environment({"/usr/bin/readelf", "-d", ORLENTA_PROGRAM}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(elf.status, 0) << elf.err;
    std::istringstream lines(elf.out);
    std::string line;
    int needed = 0;
    while (std::getline(lines, line)) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        // A line ends like "(NEEDED) Shared library: [libsodium.so.23]", and the name is what
        // stands between the brackets.
        const auto open = line.find('['), close = line.find(']');
        const std::string lib = line.substr(open + 1, close - open - 1);
        ++needed;
        EXPECT_TRUE(names.count(lib)) << lib << " is not in cmake/installer_libraries.txt";
    }
    // If the output could not be read as expected, the loop would check nothing and the test would
    // pass; this makes that a failure.
    EXPECT_GT(needed, 0);

    std::vector<std::string> query = {"/usr/bin/dpkg", "-S"};
    // The slash makes the pattern match whole file names only. One query for the whole list saves
    // starting dpkg for each library. Its status is not checked, because it fails as soon as one
    // pattern finds nothing, and the loop below tells which one.
    for (const auto& [lib, package] : listed) query.push_back("*/" + lib);
    const Ran owners = run_with_environment(query, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    for (const auto& [lib, package] : listed) {
        SCOPED_TRACE(lib);
        // "package:arch: /folder/library"
        bool found = false;
        // A new stream for every library, so each search begins at the first line of the output
        // again.
        std::istringstream out(owners.out);
        // A match looks like "libsodium23:amd64: /usr/lib/x86_64-linux-gnu/libsodium.so.23". The
        // colon after the package keeps a longer package name with the same beginning from
        // matching, and the slash does the same for the library. Other lines, such as those of
        // another package holding the same name, are passed over.
        while (std::getline(out, line))
            if (line.rfind(package + ":", 0) == 0 && line.ends_with("/" + lib)) found = true;
        EXPECT_TRUE(found) << owners.out;
    }
#endif
}
