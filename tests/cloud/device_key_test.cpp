#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "support/cloud_env.h"
#include "support/command_call.h"
#include "support/fake_app.h"
#include "support/keyring_control.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/small_disk.h"

using namespace orlenta;
using namespace orlenta::test;

extern char** environ;

namespace {

// RFC 8032, section 7.1, test 1.
const char* RFC_SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* RFC_PUBLIC_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* RFC_SIGNATURE_HEX =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

std::string unhex(const char* hex) {
    std::string out(std::strlen(hex) / 2, '\0');
    sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex, std::strlen(hex), nullptr, nullptr,
                   nullptr);
    return out;
}

std::string rfc_seed_text() { return base64url_encode(unhex(RFC_SEED_HEX)); }

void write_text(const std::filesystem::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

struct DeviceKeyTest : ::testing::Test {
    CloudTestScope cloud;
    TempDir dir;
    FakeApp app;
    std::filesystem::path key_file;
    DeviceKeyTest() {
        app.config_dir = dir.path / "config";
        key_file = app.config_dir / "device.key";
    }
    // connector.json as a pairing leaves it (or, with neither, as unpaired).
    void save_connector(std::optional<std::string> connector_id, std::optional<std::string> public_key) {
        Stored s;
        s.connector_id = std::move(connector_id);
        s.public_key = std::move(public_key);
        ASSERT_TRUE(save_stored(app, s));
    }
    std::string connector_file() { return file_content(app.config_dir / "connector.json"); }
};

const std::string OTHER_SEED_TEXT = base64url_encode(std::string(32, '\x07'));

}  // namespace

TEST(DeviceKeyText, AcceptsOnlyUnpaddedBase64urlOfThirtyTwoBytes) {
    const std::string good = rfc_seed_text();
    ASSERT_EQ(good.size(), 43u);
    struct Case {
        std::string text;
        bool usable;
    } cases[] = {
        {good, true},
        {"  \n" + good + "\r\n\t", true},
        {"\u00a0" + good + "\u2003", true},  // Unicode white space is trimmed too
        {good + "=", false},
        {good.substr(0, 42) + "+", false},  // outside the url-safe alphabet
        {good.substr(0, 42) + "B", false},  // leftover low bits not zero
        {good.substr(0, 42), false},
        {good + "AAAA", false},
        {"", false},
        {good.substr(0, 20) + " " + good.substr(20, 22), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_device_key(c.text).has_value(), c.usable) << c.text;
    EXPECT_EQ(decode_device_key(good)->bytes[0], 0x9d);
}

TEST(DeviceKeyText, DerivesTheRfc8032KeyAndSignature) {
    auto seed = decode_device_key(rfc_seed_text());
    ASSERT_TRUE(seed);
    const DeviceKey key = device_key_from_seed(*seed, "plik");
    EXPECT_EQ(key.public_key, base64url_encode(unhex(RFC_PUBLIC_HEX)));
    EXPECT_EQ(key.public_key.size(), 43u);
    const auto sig = key.sign("");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sig.data()), sig.size()), unhex(RFC_SIGNATURE_HEX));
}

TEST_F(DeviceKeyTest, PrefersTheStoreThenTheFileAndCopiesNothingBetweenThem) {
    std::filesystem::create_directories(app.config_dir);
    write_text(key_file, rfc_seed_text());
    auto from_file = load_device_key(app);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_file->key_storage, "plik");
    EXPECT_EQ(from_file->public_key, base64url_encode(unhex(RFC_PUBLIC_HEX)));
    EXPECT_FALSE(cloud.store->secret());

    // A padded text in the store is unusable: the search goes on to the file.
    cloud.store->set_secret(rfc_seed_text() + "=");
    EXPECT_EQ(load_device_key(app)->key_storage, "plik");

    std::string other(32, '\x07');
    cloud.store->set_secret(" " + base64url_encode(other) + "\n");
    auto from_store = load_device_key(app);
    ASSERT_TRUE(from_store);
    EXPECT_EQ(from_store->key_storage, "system");
    EXPECT_NE(from_store->public_key, from_file->public_key);
    EXPECT_EQ(file_content(key_file), rfc_seed_text());
}

// Whatever stands at the key file's name without a usable key in it may be the paired key as
// somebody left it: it is kept, and the call fails, whether the store would take a new key or not.
// Nothing but a regular file is opened: a pipe would hold the reader until a writer comes.
TEST_F(DeviceKeyTest, WhatStandsAtTheKeyFileWithoutAUsableKeyIsKept) {
    const std::string good = rfc_seed_text();
    const std::string no_key = "the file holds no device key";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"byte-order mark", [&] { write_text(key_file, "\xef\xbb\xbf" + good); }, no_key},
        {"not UTF-8", [&] { write_text(key_file, "\xff" + good); }, no_key},
        {"padding", [&] { write_text(key_file, good + "="); }, no_key},
        {"one character short", [&] { write_text(key_file, good.substr(1)); }, no_key},
        {"a long text", [&] { write_text(key_file, std::string(5000, 'A')); }, no_key},
        {"empty", [&] { write_text(key_file, ""); }, no_key},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0); }, "not a regular file"},
        {"a folder", [&] { std::filesystem::create_directories(key_file / "x"); }, "not a regular file"},
    };
    std::filesystem::create_directories(app.config_dir);
    for (bool paired : {false, true}) {
        if (paired) save_connector("c-1", base64url_encode(unhex(RFC_PUBLIC_HEX)));
        else save_connector(std::nullopt, std::nullopt);
        for (bool store_takes_it : {true, false}) {
            cloud.store->refuse_writes = !store_takes_it;
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (paired ? ", paired" : "") + (store_takes_it ? "" : ", store refuses"));
                std::filesystem::remove_all(key_file);
                c.make();
                const auto type = std::filesystem::symlink_status(key_file).type();
                const std::string content = type == std::filesystem::file_type::regular ? file_content(key_file) : "";
                auto key = load_device_key(app);
                ASSERT_FALSE(key);
                EXPECT_EQ(key.error(), "Nie moge odczytac " + key_file.string() + ": " + c.why);
                EXPECT_EQ(cloud.store->writes, 0);
                EXPECT_FALSE(cloud.store->secret());
                EXPECT_EQ(std::filesystem::symlink_status(key_file).type(), type);
                if (type == std::filesystem::file_type::regular) {
                    EXPECT_EQ(file_content(key_file), content);
                }
            }
        }
    }
    std::filesystem::remove_all(key_file);
}

// connector.json names the key the pairing announced; only that key is used, from either home,
// and without it nothing is made or written.
TEST_F(DeviceKeyTest, WhilePairedOnlyTheAnnouncedKeyServes) {
    const std::string announced = base64url_encode(unhex(RFC_PUBLIC_HEX));
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // the store's entry
        bool unreachable;
        std::optional<std::string> file;  // device.key
        std::string want;                 // the key's home, or the error text
    };
    const std::vector<Case> cases = {
        {"in the store", rfc_seed_text(), false, OTHER_SEED_TEXT, "system"},
        {"in the file, another key in the store", OTHER_SEED_TEXT, false, rfc_seed_text(), "plik"},
        {"in the file, no store", std::nullopt, true, rfc_seed_text(), "plik"},
        {"no store, no file", std::nullopt, true, std::nullopt, std::string(STORE_UNREACHABLE_TEXT)},
        {"no store, another key in the file", std::nullopt, true, OTHER_SEED_TEXT, std::string(STORE_UNREACHABLE_TEXT)},
        {"another key in the store", OTHER_SEED_TEXT, false, std::nullopt, std::string(KEY_MISMATCH_TEXT)},
        {"another key in the file", std::nullopt, false, OTHER_SEED_TEXT, std::string(KEY_MISMATCH_TEXT)},
        {"no key anywhere", std::nullopt, false, std::nullopt, std::string(KEY_MISSING_TEXT)},
        {"an entry that is no key", "x", false, std::nullopt,
         "Nie moge odczytac klucza: the keyring entry holds no device key"},
    };
    std::filesystem::create_directories(app.config_dir);
    for (const bool named : {true, false}) {
        // A public key without a connector counts as paired as well.
        save_connector(named ? std::optional<std::string>("c-1") : std::nullopt, announced);
        const std::string connector = connector_file();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            cloud.store->set_secret(c.entry);
            cloud.store->unreachable = c.unreachable;
            std::filesystem::remove(key_file);
            if (c.file) write_text(key_file, *c.file);
            auto key = load_device_key(app);
            if (c.want == "system" || c.want == "plik") {
                ASSERT_TRUE(key) << key.error();
                EXPECT_EQ(key->key_storage, c.want);
                EXPECT_EQ(key->public_key, announced);
            } else {
                ASSERT_FALSE(key);
                EXPECT_EQ(key.error(), c.want);
            }
            EXPECT_EQ(cloud.store->writes, 0);
            EXPECT_EQ(cloud.store->secret(), c.entry);
            EXPECT_EQ(std::filesystem::exists(key_file), c.file.has_value());
            if (c.file) {
                EXPECT_EQ(file_content(key_file), *c.file);
            }
            EXPECT_EQ(connector_file(), connector);
        }
    }
    cloud.store->unreachable = false;

    // A connector.json that cannot name the key: nothing is looked for, nothing made.
    cloud.store->set_secret(std::nullopt);
    std::filesystem::remove(key_file);
    const std::optional<std::string> bad_keys[] = {std::nullopt, "pk", announced + "=", announced.substr(1),
                                                   base64url_encode(std::string(31, '\x01'))};
    const int reads = cloud.store->reads;
    for (const auto& bad : bad_keys) {
        save_connector("c-1", bad);
        EXPECT_EQ(load_device_key(app).error(), STORED_KEY_BAD_TEXT) << bad.value_or("(none)");
        EXPECT_EQ(cloud.store->reads, reads);
        EXPECT_FALSE(cloud.store->secret());
        EXPECT_FALSE(std::filesystem::exists(key_file));
    }
}

TEST_F(DeviceKeyTest, ANewSeedGoesToTheStoreOrElseToAPrivateFile) {
    auto first = load_device_key(app);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->key_storage, "system");
    ASSERT_TRUE(cloud.store->secret());
    EXPECT_TRUE(decode_device_key(*cloud.store->secret()));
    EXPECT_FALSE(std::filesystem::exists(key_file));
    EXPECT_EQ(load_device_key(app)->public_key, first->public_key);
    EXPECT_EQ(cloud.store->writes, 1);

    cloud.store->set_secret(std::nullopt);
    cloud.store->refuse_writes = true;
    auto filed = load_device_key(app);
    ASSERT_TRUE(filed) << filed.error();
    EXPECT_EQ(filed->key_storage, "plik");
    EXPECT_NE(filed->public_key, first->public_key);
    const std::string text = file_content(key_file);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_TRUE(decode_device_key(text));
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = load_device_key(app);
    EXPECT_EQ(again->public_key, filed->public_key);
    EXPECT_EQ(again->key_storage, "plik");
}

TEST_F(DeviceKeyTest, AStoreThatDoesNotGiveItsEntryNeverCostsThePairedKey) {
    struct Case {
        std::atomic<bool> FakeCredentialStore::*state;
        std::string text;
    } cases[] = {
        {&FakeCredentialStore::locked, std::string(STORE_LOCKED_TEXT)},
        {&FakeCredentialStore::no_answer, std::string(STORE_NO_ANSWER_TEXT)},
        {&FakeCredentialStore::read_fails,
         "Nie moge odczytac klucza: Message recipient disconnected from message bus without replying"},
    };
    std::filesystem::create_directories(app.config_dir);
    for (const auto& c : cases) {
        cloud.store->set_secret(rfc_seed_text());
        (*cloud.store).*c.state = true;
        auto key = load_device_key(app);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.text);
        EXPECT_EQ(cloud.store->secret(), rfc_seed_text());
        EXPECT_EQ(cloud.store->writes, 0);
        EXPECT_FALSE(std::filesystem::exists(key_file));

        // A usable file still serves while the store holds its entry back.
        write_text(key_file, base64url_encode(std::string(32, '\x01')));
        EXPECT_EQ(load_device_key(app)->key_storage, "plik");
        std::filesystem::remove(key_file);
        (*cloud.store).*c.state = false;
    }

    // An entry that holds no usable key is kept, as an unusable key file is.
    cloud.store->set_secret("not a key");
    EXPECT_EQ(load_device_key(app).error(), "Nie moge odczytac klucza: the keyring entry holds no device key");
    EXPECT_EQ(cloud.store->secret(), "not a key");
    EXPECT_EQ(cloud.store->writes, 0);
    EXPECT_FALSE(std::filesystem::exists(key_file));

    // No store on this machine at all (or not yet): unpaired, the file is the key's home.
    cloud.store->set_secret(std::nullopt);
    cloud.store->unreachable = true;
    auto filed = load_device_key(app);
    ASSERT_TRUE(filed) << filed.error();
    EXPECT_EQ(filed->key_storage, "plik");
    EXPECT_TRUE(std::filesystem::exists(key_file));
}

TEST_F(DeviceKeyTest, AKeyFileThatCannotBeReadIsNeverReplaced) {
    const std::string good = rfc_seed_text();
    const std::string rfc_public = base64url_encode(unhex(RFC_PUBLIC_HEX));
    std::filesystem::create_directories(app.config_dir);
    // White space around the seed is trimmed, up to the size limit of the file.
    for (const std::string& text : {good + std::string(5000, '\n'), std::string(32 * 1024 - 43, ' ') + good +
                                                                        std::string(32 * 1024, '\n')}) {
        write_text(key_file, text);
        auto key = load_device_key(app);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key->public_key, rfc_public);
        EXPECT_EQ(key->key_storage, "plik");
    }
    // One byte more is no key file of this program, but it may be the paired key all the same:
    // whether the store would take a new key or not, the call fails and changes nothing.
    const std::string too_large = good + std::string(64 * 1024 - 42, ' ');
    write_text(key_file, too_large);
    for (bool store_takes_it : {true, false}) {
        cloud.store->refuse_writes = !store_takes_it;
        auto key = load_device_key(app);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "Nie moge odczytac " + key_file.string() + ": File too large (os error 27)");
        EXPECT_EQ(cloud.store->writes, 0);
        EXPECT_FALSE(cloud.store->secret());
        EXPECT_EQ(file_content(key_file), too_large);
    }
}

TEST_F(DeviceKeyTest, FailuresOfANewSeedAreNamed) {
    cloud.store->refuse_writes = true;
    auto& platform = cloud_platform();
    const auto random = platform.random_bytes;
    platform.random_bytes = [](std::span<unsigned char>) -> Status { return fail("getrandom: no entropy"); };
    EXPECT_EQ(load_device_key(app).error(), "Brak zrodla losowosci: getrandom: no entropy");
    platform.random_bytes = random;

    FakeApp no_folder;
    EXPECT_EQ(load_device_key(no_folder).error(), "Nie znam katalogu konfiguracji: no folder");

    SmallDisk disk(64 * 1024);
    REQUIRE_SMALL_DISK(disk);
    app.config_dir = disk.path();
    disk.fill();
    EXPECT_EQ(load_device_key(app).error(), "Nie moge zapisac klucza: No space left on device (os error 28)");
    EXPECT_FALSE(std::filesystem::exists(disk.path() / "device.key"));
}

TEST_F(DeviceKeyTest, APlantedLinkIsNeitherReadNorWrittenThrough) {
    cloud.store->refuse_writes = true;
    std::filesystem::create_directories(app.config_dir);
    const auto elsewhere = dir.path / "elsewhere.key";
    write_text(elsewhere, rfc_seed_text());
    std::filesystem::create_symlink(elsewhere, key_file);
    // The link may lead to the paired key: it is not followed, and not replaced either.
    auto key = load_device_key(app);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Nie moge odczytac " + key_file.string() + ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(file_content(elsewhere), rfc_seed_text());
    EXPECT_TRUE(std::filesystem::is_symlink(key_file));
}

TEST_F(DeviceKeyTest, OverlappingFirstCallsMakeOneSeed) {
    for (bool store_takes_it : {true, false}) {
        cloud.store->set_secret(std::nullopt);
        cloud.store->refuse_writes = !store_takes_it;
        std::filesystem::remove(key_file);
        std::vector<std::string> keys(8);
        std::vector<std::thread> threads;
        for (auto& k : keys)
            threads.emplace_back([&] {
                auto key = load_device_key(app);
                k = key ? key->public_key : key.error();
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0];
    }
    EXPECT_EQ(cloud.store->writes, 1);
}

TEST_F(DeviceKeyTest, DeletingRemovesBothHomesAndTheNextCallMakesANewKey) {
    cloud.store->set_secret(rfc_seed_text());
    std::filesystem::create_directories(app.config_dir);
    write_text(key_file, rfc_seed_text());
    delete_device_key(app);
    EXPECT_FALSE(cloud.store->secret());
    EXPECT_FALSE(std::filesystem::exists(key_file));
    auto fresh = load_device_key(app);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->public_key, base64url_encode(unhex(RFC_PUBLIC_HEX)));
}

// Each settings folder has its own keyring entry. The entry earlier versions wrote without a folder
// is the default folder's: read by it after its own entry and device.key; another folder asks for
// it only while paired and takes it only where it is that very key (and copies it into its own);
// no folder writes it, nor replaces a key taken from it, and an unpairing removes it only where the
// pairing used its key.
TEST_F(DeviceKeyTest, TheEntryWithoutAFolderIsTheDefaultFoldersAlone) {
    TempDir home;
    EnvGuard env{{"HOME", home.path.c_str()}};
    cloud.store->keep_entries_by_folder();
    const std::string old_seed = base64url_encode(std::string(32, '\x0c'));
    const std::string old_key = device_key_from_seed(*decode_device_key(old_seed), "system").public_key;
    struct Case {
        const char* what;
        bool default_folder;
        std::optional<std::string> paired_with;  // connector.json's key
        std::string want;                        // "old", "new" (in the folder's entry) or an error text
    };
    const std::vector<Case> cases = {
        {"the default folder, not paired", true, std::nullopt, "old"},
        {"the default folder, paired with it", true, old_key, "old"},
        {"another folder, not paired", false, std::nullopt, "new"},
        {"another folder, paired with it", false, old_key, "old"},
        {"another folder, paired with another key", false, base64url_encode(unhex(RFC_PUBLIC_HEX)),
         std::string(KEY_MISSING_TEXT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.config_dir = c.default_folder ? home.path / ".config" / "com.orlenta.tessavo-extractor"
                                          : home.path / "other" / "com.orlenta.tessavo-extractor";
        const std::string folder = resolved_settings_folder(app.config_dir).string();
        cloud.store->set_old_secret(old_seed);
        if (c.paired_with) save_connector("c-1", c.paired_with);
        else save_connector(std::nullopt, std::nullopt);
        const int old_reads = cloud.store->old_reads;
        auto key = load_device_key(app);
        EXPECT_EQ(cloud.store->old_reads > old_reads, c.default_folder || c.paired_with.has_value());
        if (c.want == "old" || c.want == "new") {
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(key->key_storage, "system");
            EXPECT_EQ(key->public_key == old_key, c.want == "old");
            // Paired with it, the folder keeps a copy in its own entry.
            EXPECT_EQ(cloud.store->secret_of(folder).has_value(), c.want == "new" || c.paired_with.has_value());
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), c.want);
        }
        EXPECT_EQ(cloud.store->old_secret(), old_seed);
        EXPECT_FALSE(std::filesystem::exists(app.config_dir / "device.key"));

        // Refused by the service as paired while this folder is not: a key of its own.
        if (!c.paired_with) {
            auto fresh = replace_forgotten_device_key(app, key->public_key);
            ASSERT_TRUE(fresh) << fresh.error();
            EXPECT_NE(fresh->public_key, old_key);
            EXPECT_NE(fresh->public_key, key->public_key);
            EXPECT_EQ(load_device_key(app)->public_key, fresh->public_key);
            EXPECT_EQ(cloud.store->old_secret(), old_seed);
        }
        delete_device_key(app);
        EXPECT_FALSE(cloud.store->secret_of(folder));
        EXPECT_EQ(cloud.store->old_secret().has_value(), c.paired_with != old_key);
    }
}

TEST(MachineTexts, MachineNameAndFingerprint) {
    struct Case {
        const char* computername;
        const char* hostname;
        std::string expected;
    } cases[] = {
        {"  RECEPCJA.local \n", "other", "RECEPCJA"},
        {"RECEPCJA.LOCAL", nullptr, "RECEPCJA.LOCAL"},
        {nullptr, " gabinet-2 ", "gabinet-2"},
        {"   ", "gabinet-2", "nieznany"},  // a blank COMPUTERNAME is not passed over
        {"x\xff", "gabinet-3", "gabinet-3"},  // not valid Unicode: the next source
    };
    for (const auto& c : cases) {
        EnvGuard env{{"COMPUTERNAME", c.computername}, {"HOSTNAME", c.hostname}};
        EXPECT_EQ(machine_name(), c.expected) << (c.computername ? c.computername : "(unset)");
    }
    {
        EnvGuard env{{"COMPUTERNAME", nullptr}, {"HOSTNAME", nullptr}};
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        EXPECT_EQ(machine_name(), std::string(host).empty() ? "nieznany" : std::string(host));
    }

    EXPECT_EQ(os_text(), "linux x86_64");
    EXPECT_EQ(app_version(), "0.3.0");
    EnvGuard env{{"COMPUTERNAME", "PC"}, {"USERNAME", nullptr}, {"USER", nullptr}};
    auto sha = [](const std::string& s) {
        unsigned char d[32];
        crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
        char hex[65];
        sodium_bin2hex(hex, sizeof hex, d, sizeof d);
        return std::string(hex);
    };
    EXPECT_EQ(device_fingerprint(), sha("PC|linux x86_64|"));
    EnvGuard user{{"USER", "anna"}};
    EXPECT_EQ(device_fingerprint(), sha("PC|linux x86_64|anna"));
    EnvGuard username{{"USERNAME", "Ewa"}};
    EXPECT_EQ(device_fingerprint(), sha("PC|linux x86_64|Ewa"));
}

// A machine without a session bus has no Secret Service: the key lives in the file.
TEST(SecretServiceAbsent, TheKeyFallsBackToTheFile) {
    EnvGuard env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orlenta-bus"}, {"DISPLAY", nullptr}};
    auto store = system_credential_store();
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    EXPECT_EQ(store->read(*device_key_entry(app)).kind, StoreAnswer::Kind::Unreachable);
    auto key = load_device_key(app);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->key_storage, "plik");
    EXPECT_EQ(load_device_key(app)->public_key, key->public_key);
}

// The tests below run through tests/support/with_secret_service.sh (a private bus and keyring);
// see tests/CMakeLists.txt for the setup of each suite.
namespace {

// A settings folder of its own, with the private keyring's "login" setup.
struct SecretServiceLive : ::testing::Test {
    TempDir dir;
    FakeApp app;
    void SetUp() override {
        if (!secret_service_setup_is("login")) GTEST_SKIP() << "needs a private Secret Service";
        reset_cloud_state();
        app.config_dir = dir.path;
    }
};

}  // namespace

TEST_F(SecretServiceLive, KeepsTheSeedInTheKeyring) {
    auto store = system_credential_store();
    const StoreEntry entry = *device_key_entry(app);
    EXPECT_EQ(store->read(entry).kind, StoreAnswer::Kind::NoEntry);
    auto first = load_device_key(app);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->key_storage, "system");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
    StoreAnswer stored = store->read(entry);
    ASSERT_EQ(stored.kind, StoreAnswer::Kind::Found);
    EXPECT_EQ(device_key_from_seed(*decode_device_key(stored.secret), "system").public_key, first->public_key);
    EXPECT_EQ(load_device_key(app)->public_key, first->public_key);

    delete_device_key(app);
    EXPECT_EQ(store->read(entry).kind, StoreAnswer::Kind::NoEntry);
    EXPECT_EQ(store->remove(entry).kind, StoreChange::Kind::Done);  // a missing entry is no failure
    auto second = load_device_key(app);
    ASSERT_TRUE(second);
    EXPECT_NE(second->public_key, first->public_key);
    delete_device_key(app);
}

// A locked keyring answers a plain lookup as if it held nothing. There is no display here, so
// its unlock prompt is refused at once.
TEST_F(SecretServiceLive, ALockedKeyringKeepsTheDeviceIdentity) {
    auto first = load_device_key(app);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->key_storage, "system");

    ASSERT_TRUE(lock_default_keyring());
    EXPECT_EQ(system_credential_store()->read(*device_key_entry(app)).kind, StoreAnswer::Kind::Locked);
    auto locked = load_device_key(app);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), STORE_LOCKED_TEXT);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));

    ASSERT_TRUE(unlock_default_keyring());
    auto again = load_device_key(app);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->public_key, first->public_key);
    EXPECT_EQ(again->key_storage, "system");
    delete_device_key(app);
}

namespace {

// The device key as a new start of the program sees it, with the session bus that `bus` names
// (this test's own when empty): "system KEY", "plik KEY" or "error TEXT".
std::string key_at_start(const std::filesystem::path& config, const std::string& bus = {}) {
    TempDir out;
    const auto answer = out.path / "answer";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (bus.empty() || !std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string config_arg = config.string();
    char* argv[] = {const_cast<char*>(DEVICE_KEY_CHILD), config_arg.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, DEVICE_KEY_CHILD, &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return "not started";
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text = file_content(answer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

// Paired with the key in the keyring, a start before the keyring is on the session bus, or with
// the address of a bus that is gone, must not cost that key: it fails and writes nothing, and the
// next start with the keyring there uses the same key.
TEST_F(SecretServiceLive, APairedKeyOutlivesAStartWithoutTheKeyring) {
    auto key = load_device_key(app);
    ASSERT_TRUE(key) << key.error();
    ASSERT_EQ(key->key_storage, "system");
    Stored paired;
    paired.connector_id = "c-1";
    paired.public_key = key->public_key;
    ASSERT_TRUE(save_stored(app, paired));
    const std::string connector = file_content(dir.path / "connector.json");

    BareSessionBus bare;
    ASSERT_TRUE(bare.listening());
    for (const std::string& bus : {"unix:path=" + (dir.path / "gone-bus").string(), bare.address()}) {
        SCOPED_TRACE(bus);
        EXPECT_EQ(key_at_start(dir.path, bus), "error " + std::string(STORE_UNREACHABLE_TEXT));
        EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
        EXPECT_EQ(file_content(dir.path / "connector.json"), connector);
    }
    EXPECT_EQ(key_at_start(dir.path), "system " + key->public_key);

    // Another key in the keyring is not the key of this pairing.
    ASSERT_EQ(system_credential_store()->write(*device_key_entry(app), OTHER_SEED_TEXT).kind, StoreChange::Kind::Done);
    EXPECT_EQ(key_at_start(dir.path), "error " + std::string(KEY_MISMATCH_TEXT));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
    EXPECT_EQ(file_content(dir.path / "connector.json"), connector);
    delete_device_key(app);
}

namespace {

// Puts a store that waits for the keyring only briefly in place, for calls that are meant to
// give up. The calls it gave up on still wait for their prompts when it is gone.
class ShortWaitStore {
public:
    ShortWaitStore() : saved_(cloud_platform().store) {
        cloud_platform().store = system_credential_store(std::chrono::milliseconds(200));
    }
    ~ShortWaitStore() { cloud_platform().store = saved_; }

private:
    std::shared_ptr<CredentialStore> saved_;
};

}  // namespace

// Here the keyring's prompts are shown and never answered, as on a desktop where nobody is at the
// screen.
TEST(SecretServiceUnanswered, ReadingAndRemovingGiveUpAndTheKeySurvives) {
    if (!secret_service_setup_is("login+prompter")) GTEST_SKIP() << "needs a private Secret Service";
    reset_cloud_state();
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    auto first = load_device_key(app);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->key_storage, "system");
    ASSERT_TRUE(lock_default_keyring());
    {
        ShortWaitStore short_wait;
        auto waited = load_device_key(app);
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), STORE_NO_ANSWER_TEXT);
        EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
        // The unlock prompt is still open: further calls give up at once instead of stacking more.
        EXPECT_EQ(cloud_platform().store->remove(*device_key_entry(app)).kind, StoreChange::Kind::NoAnswer);
        EXPECT_EQ(load_device_key(app).error(), STORE_NO_ANSWER_TEXT);
    }
    ASSERT_TRUE(unlock_default_keyring());
    auto again = load_device_key(app);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->public_key, first->public_key);
    EXPECT_EQ(again->key_storage, "system");
    EXPECT_EQ(cloud_platform().store->remove(*device_key_entry(app)).kind, StoreChange::Kind::Done);
    EXPECT_EQ(cloud_platform().store->read(*device_key_entry(app)).kind, StoreAnswer::Kind::NoEntry);
}

TEST(SecretServiceUnanswered, ANewKeyWaitingForTheKeyringIsNotFiled) {
    if (!secret_service_setup_is("login+prompter")) GTEST_SKIP() << "needs a private Secret Service";
    reset_cloud_state();
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    ASSERT_EQ(system_credential_store()->read(*device_key_entry(app)).kind, StoreAnswer::Kind::NoEntry);
    ASSERT_TRUE(lock_default_keyring());
    {
        ShortWaitStore short_wait;
        auto waited = load_device_key(app);
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), STORE_NO_ANSWER_TEXT);
        EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
    }
    ASSERT_TRUE(unlock_default_keyring());
}

// The page waits for the unpairing's answer: it must come, say that the computer is unpaired now,
// and name the keyring.
TEST(SecretServiceUnanswered, UnpairingAnswersInsteadOfWaiting) {
    if (!secret_service_setup_is("login+prompter")) GTEST_SKIP() << "needs a private Secret Service";
    reset_cloud_state();
    TempDir dir;
    auto app = std::make_shared<FakeApp>();
    app->config_dir = dir.path;
    auto key = load_device_key(*app);
    ASSERT_TRUE(key) << key.error();
    Stored paired;
    paired.api_url = "https://127.0.0.1:9";
    paired.connector_id = "c-1";
    paired.public_key = key->public_key;
    ASSERT_TRUE(save_stored(*app, paired));
    ASSERT_TRUE(lock_default_keyring());
    {
        ShortWaitStore short_wait;
        auto [ok, answer] = call_command(app, "cloud_unpair", "{}", "main");
        ASSERT_TRUE(ok) << answer;
        EXPECT_EQ(answer["paired"], false);
        EXPECT_EQ(answer["message"], STORE_NO_ANSWER_TEXT);
        EXPECT_FALSE(load_stored(*app).connector_id);
        EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
    }
    ASSERT_TRUE(unlock_default_keyring());
    delete_device_key(*app);
}

namespace {

// A paired computer whose key is in the keyring, in a settings folder of its own.
struct SecretServiceStopped : ::testing::Test {
    TempDir dir;
    FakeApp app;
    std::string public_key;
    std::shared_ptr<CredentialStore> saved_store;
    void SetUp() override {
        if (!secret_service_setup_is("login+timeout")) GTEST_SKIP() << "needs a private Secret Service";
        reset_cloud_state();
        saved_store = cloud_platform().store;
        app.config_dir = dir.path;
        auto paired = pair_with_keyring_key(app);
        ASSERT_TRUE(paired) << paired.error();
        public_key = *paired;
    }
    void TearDown() override {
        if (saved_store) cloud_platform().store = saved_store;
        if (secret_service_setup_is("login+timeout")) delete_device_key(app);
    }
    std::string load() {
        auto key = load_device_key(app);
        return key ? key->key_storage + " " + key->public_key : "error " + key.error();
    }
};

// The child's next line, without its line end ("" once it has ended).
std::string next_line(std::FILE* out) {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out)) return "";
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

// The keyring's process stops while the program runs (the bus gives up on each call after its
// time limit, as the library's own would after 25 s): the key is waited for once, then every load
// answers at once with the keyring's text, nothing is written, and the key is used again as soon as
// the keyring answers.
TEST_F(SecretServiceStopped, AKeyringThatStopsDuringARunIsWaitedForOnce) {
    // A retry soon after each try, so that the test sees the keyring used again soon.
    cloud_platform().store = system_credential_store(STORE_ANSWER_LIMIT, std::chrono::milliseconds(50));
    ASSERT_EQ(load(), "system " + public_key);
    StoppedKeyring stopped;
    ASSERT_EQ(stopped.error(), "");
    const std::string no_answer = "error " + std::string(STORE_NO_ANSWER_TEXT);
    EXPECT_EQ(load(), no_answer);
    EXPECT_EQ(load(), no_answer);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
    stopped.resume();
    EXPECT_TRUE(eventually([&] { return load() == "system " + public_key; }, std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
}

// Stopped before the program starts: the same, for a start that never reached the keyring.
TEST_F(SecretServiceStopped, AKeyringStoppedBeforeAStartIsWaitedForOnce) {
    StoppedKeyring stopped;
    ASSERT_EQ(stopped.error(), "");
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    std::string config_arg = dir.path.string();
    char* argv[] = {const_cast<char*>(DEVICE_KEY_CHILD), config_arg.data(), const_cast<char*>("--twice"), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&files, from_child[1], 1);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, DEVICE_KEY_CHILD, &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::FILE* out = ::fdopen(from_child[0], "r");
    ASSERT_EQ(rc, 0);
    const std::string no_answer = "error " + std::string(STORE_NO_ANSWER_TEXT);
    EXPECT_EQ(next_line(out), no_answer);
    EXPECT_EQ(next_line(out), no_answer);
    stopped.resume();
    EXPECT_EQ(::write(to_child[1], "go\n", 3), 3);
    ::close(to_child[1]);
    EXPECT_EQ(next_line(out), "system " + public_key);
    std::fclose(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
}

// A keyring daemon without a default keyring would ask for a password for a new one; the
// prompter here never answers.
TEST(SecretServiceNoDefaultKeyring, ANewKeyGoesToTheFileWithoutAskingForAKeyring) {
    if (!secret_service_setup_is("none+prompter")) GTEST_SKIP() << "needs a private Secret Service";
    reset_cloud_state();
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    auto keyrings = keyring_paths();
    ASSERT_TRUE(keyrings) << keyrings.error();
    auto key = load_device_key(app);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->key_storage, "plik");
    EXPECT_TRUE(decode_device_key(file_content(dir.path / "device.key")));
    EXPECT_EQ(keyring_paths().value_or(std::vector<std::string>{}), *keyrings);
    EXPECT_EQ(load_device_key(app)->public_key, key->public_key);
    delete_device_key(app);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
}

// The keyring's daemon is replaced while its unlock prompt is open (the prompter here never
// answers): it ends, and a new one takes the bus with the keyring unlocked, as a desktop that
// starts its keyring again does. The call under the prompt never ends; the key is used again as
// soon as the new daemon is there, without a restart, and nothing is written meanwhile.
TEST(SecretServiceReplaced, AKeyringReplacedUnderAnOpenPromptIsUsedAgain) {
    if (!secret_service_setup_is("login+prompter")) GTEST_SKIP() << "needs a private Secret Service";
    reset_cloud_state();
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    auto paired = pair_with_keyring_key(app);
    ASSERT_TRUE(paired) << paired.error();
    const std::string key = "system " + *paired;
    auto load = [&] {
        auto k = load_device_key(app);
        return k ? k->key_storage + " " + k->public_key : "error " + k.error();
    };
    const auto saved = cloud_platform().store;
    // The program's waits, but asked again soon: the test sees the key come back soon.
    cloud_platform().store = system_credential_store(STORE_ANSWER_LIMIT, std::chrono::milliseconds(100));
    ASSERT_EQ(load(), key);
    ASSERT_TRUE(lock_default_keyring());
    // Waits under the prompt until the daemon leaves.
    auto under_prompt = std::async(std::launch::async, load);
    ASSERT_EQ(under_prompt.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    ASSERT_TRUE(replace_keyring_daemon());
    EXPECT_EQ(under_prompt.get(), "error " + std::string(STORE_NO_ANSWER_TEXT));
    EXPECT_TRUE(eventually([&] { return load() == key; }, std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
    EXPECT_EQ(device_key_entries().value_or(std::vector<std::string>{}).size(), 1u);
    delete_device_key(app);
    cloud_platform().store = saved;
}
