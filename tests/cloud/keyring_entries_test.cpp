// Which keyring entries a settings folder takes away, and what a page is answered while the keyring
// holds its calls: a real keyring on a private session bus (tests/support/with_secret_service.sh;
// see tests/CMakeLists.txt for the setup of each suite).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "cloud/cloud_platform.h"
#include "cloud/credential_store.h"
#include "cloud/device_key.h"
#include "cloud/revocation.h"
#include "cloud/stored.h"
#include "support/cloud_env.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/keyring_control.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

void pair(FakeApp& app, const std::string& seed) {
    Stored paired;
    paired.connector_id = "c-" + seed.substr(0, 4);
    paired.public_key = public_key_of(seed);
    ASSERT_TRUE(save_stored(app, paired));
}

std::string load(AppHandle& app) {
    auto key = load_device_key(app);
    return key ? key->key_storage + " " + key->public_key : "error " + key.error();
}

}  // namespace

// An unpairing removes the key its pairing used: the folder's own entry and, only where the
// pairing used its key, the entry without a folder that earlier versions wrote. The default
// folder, paired by an entry of its own, leaves that entry to the folder paired by an earlier
// version, which goes on with its key.
TEST(SecretServiceLiveCopies, AnUnpairingRemovesOnlyTheKeyItsPairingUsed) {
    if (!secret_service_setup_is("login")) GTEST_SKIP() << "needs a private Secret Service";
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    CloudTestScope scope;
    cloud_platform().store = system_credential_store();
    auto keyring = unbounded_system_credential_store();
    const std::string own_seed = seed_text('\x41');
    const std::string old_seed = seed_text('\x42');
    struct Row {
        const char* what;
        bool default_unpairs;      // else the other folder
        bool default_used_old;     // the default folder was paired by an earlier version, else the other one
        bool old_entry_stays;
    };
    const std::vector<Row> rows = {
        {"the default folder, paired by its own entry, beside a folder paired by an earlier version", true, false,
         true},
        {"the default folder, paired by an earlier version", true, true, false},
        {"another folder, paired by an earlier version", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FakeApp default_copy, other_copy;
        default_copy.config_dir = std::filesystem::path(home) / ".config" / "com.orlenta.tessavo-extractor";
        TempDir other_home;
        other_copy.config_dir = other_home.path / "com.orlenta.tessavo-extractor";
        ASSERT_TRUE(write_old_style_entry(old_seed));
        if (row.default_used_old) {
            pair(default_copy, old_seed);
        } else {
            ASSERT_EQ(keyring->write(*device_key_entry(default_copy), own_seed).kind, StoreChange::Kind::Done);
            pair(default_copy, own_seed);
            // Not started since the earlier version paired it: no entry of its own yet.
            pair(other_copy, old_seed);
        }
        FakeApp& unpairing = row.default_unpairs ? default_copy : other_copy;
        forget_pairing(unpairing);

        EXPECT_FALSE(load_stored(unpairing).connector_id);
        EXPECT_EQ(keyring->read(*device_key_entry(unpairing)).kind, StoreAnswer::Kind::NoEntry);
        EXPECT_EQ(keyring->read(OLD_STORE_ENTRY).kind,
                  row.old_entry_stays ? StoreAnswer::Kind::Found : StoreAnswer::Kind::NoEntry);
        if (row.old_entry_stays) {
            EXPECT_EQ(load(other_copy), "system " + public_key_of(old_seed));
        }

        delete_device_key(default_copy);
        delete_device_key(other_copy);
        (void)keyring->remove(OLD_STORE_ENTRY);
        std::filesystem::remove_all(default_copy.config_dir);
    }
}

// With the keyring's unlock prompt open and nobody there (the prompter here never answers), saving
// the server address answers at once with the status after the save: the address is saved, and
// the status says why it could not check the device, instead of calling the save a failure. The
// prompt is ended by replacing the keyring's daemon, as a desktop that starts its keyring again.
TEST(SecretServiceReplaced, SavingTheServerAddressUnderAnOpenPromptAnswersAtOnce) {
    if (!secret_service_setup_is("login+prompter")) GTEST_SKIP() << "needs a private Secret Service";
    const auto saved = cloud_platform().store;
    for (const bool paired : {true, false}) {
        SCOPED_TRACE(paired ? "paired" : "not paired");
        reset_cloud_state();
        // The program's waits, but asked again soon: the prompt's call is left behind soon once its
        // daemon is gone.
        cloud_platform().store = system_credential_store(STORE_ANSWER_LIMIT, 100ms);
        TempDir dir;
        auto app = std::make_shared<FakeApp>();
        app->config_dir = dir.path;
        if (paired) ASSERT_TRUE(pair_with_keyring_key(*app));
        else ASSERT_TRUE(load(*app).starts_with("system "));
        ASSERT_TRUE(lock_default_keyring());
        auto under_prompt = std::async(std::launch::async, [&] { return load(*app); });
        ASSERT_EQ(under_prompt.wait_for(2s), std::future_status::timeout);

        auto [ok, answer] = call_command(app, "cloud_set_api_url", R"({"url":" http://127.0.0.1:9/ "})", "main");
        EXPECT_EQ(under_prompt.wait_for(0s), std::future_status::timeout) << "answered only after the prompt";
        ASSERT_TRUE(ok) << answer;
        EXPECT_EQ(answer["api_url"], "http://127.0.0.1:9");
        EXPECT_EQ(answer["paired"], paired);
        EXPECT_EQ(answer["online"], false);
        EXPECT_EQ(answer["message"], STORE_NO_ANSWER_TEXT);
        EXPECT_EQ(load_stored(*app).api_url, "http://127.0.0.1:9");

        ASSERT_TRUE(replace_keyring_daemon());
        EXPECT_EQ(under_prompt.get(), "error " + std::string(STORE_NO_ANSWER_TEXT));
        EXPECT_TRUE(eventually([&] { return load(*app).starts_with("system "); }, 30s));
        delete_device_key(*app);
    }
    cloud_platform().store = saved;
}
