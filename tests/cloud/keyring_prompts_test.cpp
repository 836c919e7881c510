// The unlock prompts a person meets when they close them: a real keyring on a private session bus
// whose prompter refuses each prompt after a while and counts them (refusing_prompter, built from
// tests/support/keyring_prompter.c, run by tests/support/with_secret_service.sh); and what a lookup
// asks that keyring for, whatever else it holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <functional>
#include <iostream>
#include <set>

#include "cloud/cloud_platform.h"
#include "cloud/credential_store.h"
#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/keyring_control.h"
#include "support/eventually.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// A paired computer whose key is in the locked login keyring; the prompt intervals run on a clock
// the test moves, the waits for the keyring on the real one.
struct SecretServiceRefused : ::testing::Test {
    TempDir dir;
    FakeApp app;
    FakeClock clock;
    std::shared_ptr<CredentialStore> saved_store;
    std::string public_key;
    std::filesystem::path log;
    int prompts_before = 0;  // the log is the session's, shared by the tests of one run

    void SetUp() override {
        const char* home = std::getenv("HOME");
        log = std::filesystem::path(home ? home : "") / "prompts.log";
        if (!secret_service_setup_is("login+prompter") || !std::filesystem::exists(log))
            GTEST_SKIP() << "needs a private Secret Service with the refusing prompter";
        reset_cloud_state();
        saved_store = cloud_platform().store;
        StoreWaits waits;
        waits.clock = &clock;
        cloud_platform().store = bounded_credential_store(unbounded_system_credential_store(), waits);
        app.config_dir = dir.path;
        auto paired = pair_with_keyring_key(app);
        ASSERT_TRUE(paired) << paired.error();
        public_key = *paired;
        prompts_before = logged_prompts();
        ASSERT_TRUE(lock_default_keyring());
    }
    void TearDown() override {
        if (!saved_store) return;
        EXPECT_TRUE(unlock_default_keyring());
        delete_device_key(app);
        cloud_platform().store = saved_store;
    }

    int logged_prompts() const {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    int prompts() const { return logged_prompts() - prompts_before; }
    static std::string load(AppHandle& of) {
        auto key = load_device_key(of);
        return key ? key->key_storage + " " + key->public_key : "error " + key.error();
    }
    std::string load() { return load(app); }
};

}  // namespace

// Six commands from a page at once meet one prompt; once the person closes it, they all answer
// with the keyring's text.
TEST_F(SecretServiceRefused, CommandsAtOnceMeetOnePrompt) {
    // Closed after the wait's limit (for the figures), the prompt is one nobody answered in time.
    const char* close_ms = std::getenv("ORLENTA_TEST_PROMPT_REFUSE_MS");
    const bool closed_in_time = !close_ms || std::atoll(close_ms) < STORE_ANSWER_LIMIT.count();
    const std::string locked = "error " + std::string(closed_in_time ? STORE_LOCKED_TEXT : STORE_NO_ANSWER_TEXT);
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> commands;
    for (int i = 0; i < 6; ++i)
        commands.push_back(std::async(std::launch::async, [this] {
            PersonAsking person;
            return load();
        }));
    for (auto& c : commands) EXPECT_EQ(c.get(), locked);
    // For the figures of the README, not a check: with the prompt closed after N seconds, all six
    // answered within about N.
    std::cout << "six commands answered within "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
    EXPECT_EQ(prompts(), 1);
    if (!closed_in_time) return;

    // Within the minute a page command answers at once; after it, it asks the person again.
    clock.advance(30s);
    {
        PersonAsking person;
        EXPECT_EQ(load(), locked);
        EXPECT_EQ(prompts(), 1);
        clock.advance(31s);
        EXPECT_EQ(load(), locked);
        EXPECT_EQ(prompts(), 2);
    }
}

// An idle program with a printer set asks for its key at each pass of its job loop: in ten minutes
// of passes every 12 s, it puts the prompt up once; the person who unlocks the keyring gets the
// key at the next pass.
TEST_F(SecretServiceRefused, AnIdleProgramPutsThePromptUpOnceInTenMinutes) {
    const std::string locked = "error " + std::string(STORE_LOCKED_TEXT);
    for (int pass = 0; pass < 50; ++pass) {
        EXPECT_EQ(load(), locked);
        clock.advance(12s);
    }
    EXPECT_EQ(prompts(), 1);
    std::cout << "prompts in 10 idle minutes: " << prompts() << "\n";
    EXPECT_EQ(load(), locked);
    EXPECT_EQ(prompts(), 2);

    ASSERT_TRUE(unlock_default_keyring());
    clock.advance(12s);
    EXPECT_EQ(load(), "system " + public_key);
}

// Another settings folder's entry, locked or not, never decides a lookup nor puts a prompt up: in a
// locked keyring that also holds the fixture's folder's entry, each kind of folder meets the prompt
// as the rule says, idle (the program's own calls, its job loop every 12 s, for 150 s) and with
// four page commands 5 s apart after that: once at most in the idle time, once a minute at most
// for the page. The other folder's entry stays as it was.
TEST_F(SecretServiceRefused, AnotherFoldersEntryNeverBringsThePromptBack) {
    const std::string locked = "error " + std::string(STORE_LOCKED_TEXT);
    const std::string earlier_seed = seed_text('\x21');
    struct Row {
        const char* what;
        // Puts the folder's keyring entries and connector.json in place, the keyring unlocked.
        std::function<void(FakeApp&, const std::filesystem::path&)> setup;
        std::string answer;  // of every load; "plik" for a key of the folder's own in device.key
        int idle_prompts;
        int page_prompts;  // after the idle ones
    };
    auto paired_with = [](FakeApp& a, const std::string& seed) {
        Stored paired;
        paired.connector_id = "c-row";
        paired.public_key = public_key_of(seed);
        ASSERT_TRUE(save_stored(a, paired));
    };
    const std::vector<Row> rows = {
        {"paired with its own entry", [](FakeApp& a, const std::filesystem::path&) { ASSERT_TRUE(pair_with_keyring_key(a)); },
         locked, 1, 1},
        {"renamed after pairing: its entry names the folder it was",
         [&](FakeApp& a, const std::filesystem::path& folder) {
             const StoreEntry before{resolved_settings_folder(folder).string() + "-before"};
             ASSERT_EQ(unbounded_system_credential_store()->write(before, earlier_seed).kind, StoreChange::Kind::Done);
             paired_with(a, earlier_seed);
         },
         "error " + std::string(KEY_MISSING_TEXT), 0, 0},
        {"paired by an earlier version: the entry without a folder",
         [&](FakeApp& a, const std::filesystem::path&) {
             ASSERT_TRUE(write_old_style_entry(earlier_seed));
             paired_with(a, earlier_seed);
         },
         locked, 1, 1},
        {"not paired", [](FakeApp&, const std::filesystem::path&) {}, "plik", 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir folder;
        FakeApp copy;
        copy.config_dir = folder.path;
        ASSERT_TRUE(unlock_default_keyring());
        row.setup(copy, folder.path);
        ASSERT_TRUE(lock_default_keyring());
        reset_cloud_state();
        // A store of its own: the prompt rule starts anew for each row.
        StoreWaits waits;
        waits.clock = &clock;
        cloud_platform().store = bounded_credential_store(unbounded_system_credential_store(), waits);
        const int before = prompts();
        auto expected = [&](const std::string& answer) {
            return row.answer == "plik" ? answer.starts_with("plik ") : answer == row.answer;
        };
        std::set<std::string> answers;
        for (int pass = 0; pass * 12 < 150; ++pass) {
            answers.insert(load(copy));
            clock.advance(12s);
        }
        EXPECT_EQ(prompts() - before, row.idle_prompts);
        for (int call = 0; call < 4; ++call) {
            PersonAsking person;
            answers.insert(load(copy));
            clock.advance(5s);
        }
        EXPECT_EQ(prompts() - before, row.idle_prompts + row.page_prompts);
        ASSERT_EQ(answers.size(), 1u) << *answers.begin();
        EXPECT_TRUE(expected(*answers.begin())) << *answers.begin();

        ASSERT_TRUE(unlock_default_keyring());
        EXPECT_EQ(load(), "system " + public_key);
        delete_device_key(copy);
        (void)unbounded_system_credential_store()->remove({resolved_settings_folder(folder.path).string() + "-before"});
        (void)unbounded_system_credential_store()->remove(OLD_STORE_ENTRY);
        ASSERT_TRUE(lock_default_keyring());
    }
}

// A lookup asks the keyring for this folder's entry alone (its folder in the search itself) and,
// where the folder may take it, the entry without a folder: the entry of another folder, and the
// entry without a folder where this one does not need it, are never unlocked, read or even named
// on the bus, whether the keyring is open or locked.
TEST_F(SecretServiceRefused, ALookupAsksTheKeyringForThisFoldersEntryAlone) {
    ASSERT_TRUE(unlock_default_keyring());
    auto keyring = unbounded_system_credential_store();
    TempDir other;
    const StoreEntry other_entry{resolved_settings_folder(other.path).string()};
    ASSERT_EQ(keyring->write(other_entry, seed_text('\x31')).kind, StoreChange::Kind::Done);
    ASSERT_TRUE(write_old_style_entry(seed_text('\x32')));
    const auto own_item = keyring_item_path(*device_key_entry(app));
    const auto other_item = keyring_item_path(other_entry);
    const auto old_item = keyring_item_path(OLD_STORE_ENTRY);
    ASSERT_TRUE(own_item && other_item && old_item);
    TempDir unpaired_folder;
    FakeApp unpaired;
    unpaired.config_dir = unpaired_folder.path;

    BusMonitor monitor;
    ASSERT_EQ(monitor.error(), "");
    EXPECT_EQ(load(), "system " + public_key);
    // A copy not paired beside them makes a key of its own.
    EXPECT_TRUE(load(unpaired).starts_with("system "));
    ASSERT_TRUE(lock_default_keyring());
    EXPECT_EQ(load(), "error " + std::string(STORE_LOCKED_TEXT));
    clock.advance(61s);
    {
        PersonAsking person;
        EXPECT_EQ(load(), "error " + std::string(STORE_LOCKED_TEXT));
    }
    EXPECT_EQ(prompts(), 2);

    const auto calls = monitor.calls();
    auto names = [](const std::string& call, const std::string& item) {
        // The item's path stands alone: followed by a quote, a semicolon or the line's end.
        for (auto at = call.find(item); at != std::string::npos; at = call.find(item, at + 1)) {
            const auto after = at + item.size();
            if (after == call.size() || call[after] == '"' || call[after] == ';' || call[after] == '\n') return true;
        }
        return false;
    };
    int searches = 0, own_reads = 0, own_unlocks = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(call);
        EXPECT_FALSE(names(call, *other_item));
        EXPECT_FALSE(names(call, *old_item));
        if (call.find("member=SearchItems") != std::string::npos) {
            ++searches;
            EXPECT_NE(call.find("string \"folder\""), std::string::npos);
        }
        if (call.find("member=GetSecrets") != std::string::npos && names(call, *own_item)) ++own_reads;
        if (call.find("member=Unlock") != std::string::npos && names(call, *own_item)) ++own_unlocks;
    }
    EXPECT_GE(searches, 4);
    EXPECT_EQ(own_reads, 1);
    EXPECT_EQ(own_unlocks, 2);

    ASSERT_TRUE(unlock_default_keyring());
    delete_device_key(unpaired);
    EXPECT_EQ(keyring->read(other_entry).kind, StoreAnswer::Kind::Found);
    (void)keyring->remove(other_entry);
    (void)keyring->remove(OLD_STORE_ENTRY);
    ASSERT_TRUE(lock_default_keyring());
}
