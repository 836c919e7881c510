// Removing the program with its settings and device key (--purge), as the person who installs
// the program at a clinic meets it: with and without secret-tool, a session bus or a Secret
// Service, with a keyring that holds the key, several settings folders' keys, or a locked one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cloud/credential_store.h"
#include "cloud/device_key.h"
#include "cloud/pairing.h"
#include "cloud/stored.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"
#include "support/keyring_control.h"
#include "support/test_installer.h"
#include "update/desktop_install_fixture.h"
#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::test;
namespace fs = std::filesystem;

TEST_F(DesktopInstall, TheInstallersUninstallKeepsTheSettingsAndPurgeRemovesThemButAFolderWithoutTheProgramStays) {
    make_home();
    const auto bare = tree(home);
    write(settings() / "connector.json", "{}");
    write(settings() / "device.key", "seed");
    const auto with_settings = tree(home);
    const auto file = release("0.4.0");

    // A wrong --prefix: a folder without the program is not the program's folder, and where no
    // folder is, the settings of a copy elsewhere stay.
    const fs::path notes = home / "Dokumenty", nowhere = dir.path / "nowhere";
    write(notes / "notes.txt", "mine");
    const auto with_notes = tree(home);
    for (const fs::path& wrong : {notes, nowhere}) {
        SCOPED_TRACE(wrong.string());
        const Ran r = run(file, {"--purge", "--prefix=" + wrong.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("W " + wrong.string() + " nie ma programu orlenta-integrator: niczego nie usuwam."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tree(home), with_notes);
    }
    fs::remove_all(notes);

    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const Ran kept = run(file, {"--uninstall"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(tree(home), with_settings);
    EXPECT_NE(kept.out.find("--purge"), std::string::npos) << kept.out;

    // A computer without secret-tool: without a session bus the key lived in device.key alone;
    // with one, a key in its keyring may stay, and the purge says so and fails.
    path_variable = tools({}, {"secret-tool"}).string();
    for (const bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "a session bus" : "no session bus");
        env_extra = {"XDG_RUNTIME_DIR=" + (dir.path / "no-runtime").string(),
                     bus ? "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path / "bus").string() : "DBUS_SESSION_BUS_ADDRESS="};
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        write(settings() / "device.key", "seed");
        // A link planted where the purge writes its marker first is not written through.
        const fs::path victim = dir.path / "victim.txt";
        write(victim, "mine");
        fs::create_symlink(victim, settings() / ".orlenta-integrator-purge.new");
        const Ran purged = run(uninstaller(), {"--purge"});
        EXPECT_EQ(purged.status, bus ? 1 : 0) << purged.err;
        EXPECT_EQ(tree(home), bare);
        EXPECT_EQ(read_file_bounded(victim, 100).value_or(""), "mine");
        EXPECT_NE(purged.out.find("Usunieto ustawienia (" + settings().string() + ") razem z kluczem urzadzenia (device.key)."),
                  std::string::npos)
            << purged.out;
        if (bus)
            EXPECT_NE(purged.err.find("Nie ma programu secret-tool (pakiet libsecret-tools), wiec nie moge sprawdzic magazynu kluczy"),
                      std::string::npos)
                << purged.err;
        else
            EXPECT_NE(purged.out.find("nie ma magistrali sesji), wiec klucz urzadzenia byl tylko w pliku device.key."),
                      std::string::npos)
                << purged.out;
    }
    env_extra.clear();
}

// Runs through tests/support/with_secret_service.sh (see tests/CMakeLists.txt).
class DesktopInstallSecretService : public DesktopInstall {};

TEST_F(DesktopInstallSecretService, PurgeRemovesTheDeviceKeyFromTheKeyringAndAPlainUninstallKeepsIt) {
    if (!orlenta::test::secret_service_setup_is("login")) GTEST_SKIP() << "needs a private Secret Service";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    env_extra.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    make_home();
    const auto store = system_credential_store();
    const StoreEntry entry{resolved_settings_folder(settings()).string()};
    ASSERT_EQ(store->write(entry, "device-seed").kind, StoreChange::Kind::Done);
    const auto file = release("0.4.0");

    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const Ran kept = run(file, {"--uninstall"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(store->read(entry).kind, StoreAnswer::Kind::Found);

    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const Ran purged = run(file, {"--purge"});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_NE(purged.out.find("Usunieto klucz urzadzenia z magazynu kluczy."), std::string::npos) << purged.out;
    EXPECT_EQ(store->read(entry).kind, StoreAnswer::Kind::NoEntry);
    EXPECT_FALSE(fs::exists(prefix()));

    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    const Ran again = run(file, {"--purge"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("W magazynie kluczy nie bylo klucza urzadzenia."), std::string::npos) << again.out;
}

// Each settings folder is a copy of its own with its own key: the purge of one removes that one's
// entry, and the entry earlier versions wrote without a folder only with the default folder's. A
// purge that leaves the settings folder leaves its key, which the settings that stay need.
TEST_F(DesktopInstallSecretService, PurgeRemovesOnlyThePurgedFoldersKeyAndKeepsTheKeyOfSettingsItLeaves) {
    if (!orlenta::test::secret_service_setup_is("login")) GTEST_SKIP() << "needs a private Secret Service";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    make_home();
    const auto store = system_credential_store();
    const auto file = release("0.4.0");
    const std::string name = "com.orlenta.tessavo-extractor";
    // A second copy's settings, reached through a link: its entry names the folder resolved.
    const fs::path second_base = dir.path / "second-config";
    fs::create_directories(second_base / name);
    fs::create_symlink(second_base, dir.path / "second-link");
    // A third copy's, in a folder whose path holds a line feed and a letter beyond ASCII, beside a
    // file of the user's named as its first line.
    const fs::path split_base = dir.path / "t\nż";
    write(dir.path / "t", "mine");
    // Settings kept elsewhere, with a link at the settings folder's place: they are the second copy's.
    const fs::path linked_base = dir.path / "linked-config";
    fs::create_directories(linked_base);
    fs::create_symlink(second_base / name, linked_base / name);
    const std::string default_folder = resolved_settings_folder(settings()).string();
    const std::string second_folder = (second_base / name).string(), split_folder = (split_base / name).string();
    const std::pair<std::string, std::string> paired[] = {
        {default_folder, "default"}, {second_folder, "second"}, {split_folder, "split"}};
    // A find that removes nothing from a settings folder, as where that is not allowed.
    const auto refusing_find =
        tools({{"find", "#!/bin/sh\ncase \"$1 $*\" in */" + name +
                            "\" \"*\" -delete\"*) exit 1 ;; esac\nexec /usr/bin/find \"$@\"\n"}});
    const std::string kept_key =
        " W magazynie kluczy zostaje klucz urzadzenia (service=Orlenta-integrator, account=device, folder=";
    struct Case {
        const char* what;
        std::string config_home;  // XDG_CONFIG_HOME ("" for none)
        std::vector<std::string> left;
        int status = 0;
        std::string says = "Usunieto klucz urzadzenia z magazynu kluczy.";
        std::string path = USUAL_PATH;
    };
    const Case cases[] = {
        {"the second copy",
         (dir.path / "second-link").string(),
         {default_folder + "=default", split_folder + "=split", "=old"}},
        {"the default folder", "", {second_folder + "=second", split_folder + "=split"}},
        {"a folder with a line feed and a letter beyond ASCII in its path",
         split_base.string(),
         {default_folder + "=default", second_folder + "=second", "=old"}},
        {"a settings folder that is a link",
         linked_base.string(),
         {default_folder + "=default", second_folder + "=second", split_folder + "=split", "=old"},
         1,
         "Folder ustawien " + (linked_base / name).string() + " jest dowiazaniem do " + second_folder +
             ": zostaje nietkniety razem z tym, do czego prowadzi, niczego z niego nie usunieto. Zostaja w nim: "
             "connector.json." + kept_key + second_folder + "): zostawione ustawienia go potrzebuja."},
        {"a settings folder that cannot be emptied",
         "",
         {default_folder + "=default", second_folder + "=second", split_folder + "=split", "=old"},
         1,
         "Nie udalo sie usunac ustawien (" + settings().string() + "): connector.json." + kept_key + default_folder +
             "): zostawione ustawienia go potrzebuja.",
         refusing_find.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each copy paired: its settings, and its key in the keyring.
        ASSERT_TRUE(write_old_style_entry("old"));
        for (const auto& [folder, secret] : paired) {
            write(fs::path(folder) / "connector.json", "{}");
            ASSERT_EQ(store->write({folder}, secret).kind, StoreChange::Kind::Done);
        }
        env_extra = {std::string("DBUS_SESSION_BUS_ADDRESS=") + bus, "XDG_CONFIG_HOME=" + c.config_home};
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        path_variable = c.path;
        const Ran purged = run(file, {"--purge"});
        path_variable = USUAL_PATH;
        EXPECT_EQ(purged.status, c.status) << purged.out << purged.err;
        EXPECT_NE((c.status == 0 ? purged.out : purged.err).find(c.says), std::string::npos)
            << purged.out << purged.err;
        EXPECT_EQ(device_key_entries().value_or(std::vector<std::string>{"?"}), c.left);
        // A folder's pairing and its key go together.
        for (const auto& [folder, secret] : paired)
            EXPECT_EQ(fs::exists(fs::path(folder) / "connector.json"),
                      std::find(c.left.begin(), c.left.end(), folder + "=" + secret) != c.left.end())
                << folder;
        EXPECT_EQ(file_content(dir.path / "t"), "mine");
        // Left as the next row finds them: none.
        ASSERT_EQ(store->remove(OLD_STORE_ENTRY).kind, StoreChange::Kind::Done);
        for (const auto& [folder, secret] : paired) ASSERT_EQ(store->remove({folder}).kind, StoreChange::Kind::Done);
    }
    env_extra.clear();
}

// Runs through tests/support/with_secret_service.sh with the silent prompter (see tests/CMakeLists.txt).
class DesktopInstallLockedKeyring : public DesktopInstall {};

TEST_F(DesktopInstallLockedKeyring, PurgeSaysThatTheKeyStaysInAKeyringNobodyUnlocksAndEndsWith1) {
    if (!orlenta::test::secret_service_setup_is("login+prompter"))
        GTEST_SKIP() << "needs a private Secret Service with a prompter that never answers";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    env_extra.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    make_home();
    const auto store = system_credential_store();
    const StoreEntry entry{resolved_settings_folder(settings()).string()};
    ASSERT_EQ(store->write(entry, base64url_encode(std::string(32, '\x05'))).kind, StoreChange::Kind::Done);
    const auto file = release("0.4.0");
    ASSERT_EQ(run(file, {"--quiet"}).status, 0);
    ASSERT_TRUE(orlenta::test::lock_default_keyring());

    const Ran purged = run(file, {"--purge"});
    EXPECT_EQ(purged.status, 1);
    EXPECT_NE(purged.err.find("Magazyn kluczy jest zablokowany i nie zostal odblokowany: klucz urzadzenia "
                              "(service=Orlenta-integrator, account=device, folder=" + *entry.folder + ") zostal w nim."),
              std::string::npos)
        << purged.err;
    EXPECT_FALSE(fs::exists(prefix()));
    // What it said is so.
    ASSERT_TRUE(orlenta::test::unlock_default_keyring());
    EXPECT_EQ(store->read(entry).kind, StoreAnswer::Kind::Found);

    // Installed again, the computer pairs without the clinic's panel: the service still holds the
    // key the purge could not remove as paired, and a new key takes its place.
    reset_cloud_state();
    FakeCloud cloud;
    FakeApp app;
    app.config_dir = settings();
    Stored unpaired;
    unpaired.api_url = cloud.base_url();
    ASSERT_TRUE(save_stored(app, unpaired));
    auto stale = load_device_key(app);
    ASSERT_TRUE(stale) << stale.error();
    const std::string left = stale->public_key;
    const nlohmann::json identity = {{"connectorId", "c-2"}, {"organizationId", "o"}, {"organizationName", "Azor"},
                                     {"locationId", nullptr}, {"locationName", nullptr}, {"name", "PC"},
                                     {"kind", "desktop"}, {"scopes", nlohmann::json::array()}};
    cloud.route("POST", "/v1/connector/enroll", [&](const FakeRequest& r) {
        if (r.json()["publicKey"] == left) return FakeReply::error(409, "CONNECTOR_KEY_IN_USE");
        return FakeReply::json(200, identity);
    });
    auto paired = enroll_with_code(app, "AB-12");
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_NE(load_stored(app).public_key, left);
    EXPECT_EQ(load_device_key(app)->key_storage, "system");
    delete_device_key(app);
}

TEST_F(DesktopInstall, PurgeWithNoKeyringAtAllEndsWellWhenTheKeyLivedInItsFileAndSaysWhenItCannotTell) {
    const auto file = release("0.4.0");
    orlenta::test::BareSessionBus bare;
    ASSERT_TRUE(bare.listening());
    struct Case {
        const char* what;
        std::vector<std::string> env;
        bool key_file;
        int status;
        std::string says;
    };
    const std::string none = "Na tym komputerze nie ma magazynu kluczy (";
    const Case cases[] = {
        {"no session bus", {}, true, 0, none},
        {"a session bus without a Secret Service", {"DBUS_SESSION_BUS_ADDRESS=" + bare.address()}, true, 0, none},
        // The key may then live in a keyring that this session cannot reach.
        {"no session bus and no key file", {}, false, 1,
         "Nie moge polaczyc sie z magazynem kluczy (Cannot autolaunch D-Bus without X11 $DISPLAY): jesli byl w nim "
         "klucz urzadzenia (service=Orlenta-integrator, account=device, folder=" +
             resolved_settings_folder(settings()).string() + "), mogl w nim zostac."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        usual_runs();
        fs::remove_all(home);
        make_home();
        ASSERT_EQ(run(file, {"--quiet"}).status, 0);
        write(settings() / "connector.json", "{}");
        if (c.key_file) write(settings() / "device.key", "seed");
        env_extra = c.env;
        const Ran r = run(uninstaller(), {"--purge"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(settings()));
        EXPECT_FALSE(fs::exists(prefix()));
    }
}
