#include <gtest/gtest.h>

#include <future>

#include "cloud/credential_store.h"
#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "support/cloud_env.h"
#include "support/eventually.h"
#include "support/fake_app.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

// A paired computer whose key is in the keyring, the keyring's calls going through the waits of
// the program's store.
struct KeyringWaitsTest : ::testing::Test {
    CloudTestScope scope;
    TempDir dir;
    FakeApp app;
    std::string public_key;
    const std::string no_answer = "error " + std::string(STORE_NO_ANSWER_TEXT);

    KeyringWaitsTest() {
        app.config_dir = dir.path;
        auto key = load_device_key(app);
        EXPECT_TRUE(key);
        public_key = key->public_key;
        Stored paired;
        paired.connector_id = "c-1";
        paired.public_key = public_key;
        EXPECT_TRUE(save_stored(app, paired));
        scope.store->calls = 0;
        scope.store->writes = 0;
    }
    ~KeyringWaitsTest() override { scope.store->release(); }

    void wait_for_keyring(StoreWaits waits) { cloud_platform().store = bounded_credential_store(scope.store, waits); }

    std::string load() {
        auto key = load_device_key(app);
        return key ? key->key_storage + " " + key->public_key : "error " + key.error();
    }
    std::future<std::string> load_aside() {
        return std::async(std::launch::async, [this] { return load(); });
    }
    static bool answered(std::future<std::string>& f) {
        return eventually([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(10));
    }
};

}  // namespace

// A call the keyring never answers (its unlock prompt open, its process stopped): the callers of
// that moment share its one wait, later ones answer at once without another call, and the key
// is used again once the call under way is answered.
TEST_F(KeyringWaitsTest, ACallGivenUpOnCostsOneWaitForAll) {
    wait_for_keyring({std::chrono::milliseconds(100), std::chrono::hours(1)});
    scope.store->hang = true;
    std::vector<std::future<std::string>> at_once;
    for (int i = 0; i < 4; ++i) at_once.push_back(load_aside());
    for (auto& f : at_once) {
        if (!answered(f)) scope.store->release();
        EXPECT_EQ(f.get(), no_answer);
    }
    EXPECT_EQ(scope.store->calls, 1);
    EXPECT_EQ(load(), no_answer);
    EXPECT_EQ(scope.store->calls, 1);

    scope.store->release();
    EXPECT_TRUE(eventually([&] { return load() == "system " + public_key; }, std::chrono::seconds(10)));
    EXPECT_EQ(scope.store->writes, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
}

// The keyring's own time-out ends each call (a stopped keyring process, as the session bus or the
// library gives up on it): the one wait is that call's, then every load answers at once while the
// keyring is asked again in the background, no sooner than the interval after the last try.
TEST_F(KeyringWaitsTest, AKeyringThatTimesOutIsAskedAgainInTheBackgroundOnly) {
    // A retry not within the test: the loads alone call the keyring, and only the first does.
    wait_for_keyring({std::chrono::hours(1), std::chrono::hours(1)});
    scope.store->no_answer = true;
    EXPECT_EQ(load(), no_answer);
    EXPECT_EQ(load(), no_answer);
    EXPECT_EQ(scope.store->calls, 1);

    // Another store, asked again soon after each try. A load that went to the keyring now would
    // wait the hour: they must all answer at once until a try in the background is answered.
    wait_for_keyring({std::chrono::hours(1), std::chrono::milliseconds(1)});
    EXPECT_EQ(load(), no_answer);
    scope.store->hang = true;
    ASSERT_TRUE(eventually([&] { return scope.store->calls >= 3; }, std::chrono::seconds(10)));
    auto meanwhile = load_aside();
    const bool at_once = answered(meanwhile);
    // Else it waits for the keyring: let it go, so that the test ends.
    if (!at_once) scope.store->release();
    ASSERT_TRUE(at_once);
    EXPECT_EQ(meanwhile.get(), no_answer);

    scope.store->no_answer = false;
    scope.store->release();
    EXPECT_TRUE(eventually([&] { return load() == "system " + public_key; }, std::chrono::seconds(10)));
    EXPECT_EQ(scope.store->writes, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
}

// An unlock prompt the person closed is put up again only after a while: after a minute for a
// command given at a page, after ten for the program's own calls (its job loop, its heartbeat);
// meanwhile calls answer at once with the keyring's text. A keyring found open starts anew.
TEST_F(KeyringWaitsTest, AClosedPromptIsPutUpAgainOnlyAfterItsInterval) {
    wait_for_keyring({std::chrono::hours(1), std::chrono::hours(1), std::chrono::minutes(10), std::chrono::minutes(1),
                      &scope.clock});
    const std::string locked = "error " + std::string(STORE_LOCKED_TEXT);
    const std::string key = "system " + public_key;
    struct Step {
        const char* what;
        int seconds_later;
        bool person;
        bool keyring_locked;
        int prompts;
        std::string answer;
    };
    const std::vector<Step> steps = {
        {"the program's first call puts the prompt up", 0, false, true, 1, locked},
        {"its next pass does not", 12, false, true, 1, locked},
        {"nor does a page command within the minute", 30, true, true, 1, locked},
        {"a page command a minute after the prompt does", 31, true, true, 2, locked},
        {"the program, nine minutes after that, does not", 540, false, true, 2, locked},
        {"the program, ten minutes after it, does", 60, false, true, 3, locked},
        {"a page command right after does not", 5, true, true, 3, locked},
        {"unlocked by the person, the key is read", 5, false, false, 3, key},
        {"locked again, the next call puts the prompt up at once", 1, false, true, 4, locked},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        scope.advance(std::chrono::seconds(step.seconds_later));
        scope.store->locked = step.keyring_locked;
        std::optional<PersonAsking> person;
        if (step.person) person.emplace();
        EXPECT_EQ(load(), step.answer);
        EXPECT_EQ(scope.store->prompts, step.prompts);
    }
}

// Commands given at once while the prompt is up share its one wait; once the person closes it,
// they all answer with the keyring's text, and none puts up a prompt of its own.
TEST_F(KeyringWaitsTest, CommandsAtOnceMeetOnePrompt) {
    wait_for_keyring({std::chrono::hours(1), std::chrono::hours(1), std::chrono::minutes(10), std::chrono::minutes(1),
                      &scope.clock});
    scope.store->locked = true;
    scope.store->hang = true;
    std::vector<std::future<std::string>> commands;
    for (int i = 0; i < 6; ++i)
        commands.push_back(std::async(std::launch::async, [this] {
            PersonAsking person;
            return load();
        }));
    ASSERT_TRUE(eventually([&] { return scope.store->calls >= 1; }, std::chrono::seconds(10)));
    scope.store->release();
    for (auto& c : commands) EXPECT_EQ(c.get(), "error " + std::string(STORE_LOCKED_TEXT));
    EXPECT_EQ(scope.store->prompts, 1);
}

// The keyring's process left the bus under a call (its unlock prompt open, say), and another took
// its place: that call never ends. Whether its caller still waits for it or has given up on it, it
// is left behind, and the next call goes to the keyring there is now; the late end of the call
// left behind changes nothing.
TEST_F(KeyringWaitsTest, ACallWhoseKeyringLeftIsLeftBehind) {
    for (const bool given_up : {false, true}) {
        SCOPED_TRACE(given_up ? "its caller gave up on it" : "its caller waits for it");
        scope.store->set_server(":1.1");
        // Asked about the keyring there is at every step of the wait, and soon.
        wait_for_keyring({given_up ? std::chrono::milliseconds(100) : std::chrono::hours(1),
                          std::chrono::milliseconds(20)});
        scope.store->hang = true;
        auto stuck = load_aside();
        ASSERT_TRUE(eventually([&] { return scope.store->calls >= 1; }, std::chrono::seconds(10)));
        if (given_up) {
            ASSERT_TRUE(answered(stuck));
            EXPECT_EQ(stuck.get(), no_answer);
            EXPECT_EQ(load(), no_answer);  // still under way: nothing else goes to the keyring
        }
        scope.store->hang_no_more();
        scope.store->set_server(":1.7");
        if (!given_up) {
            ASSERT_TRUE(answered(stuck));
            EXPECT_EQ(stuck.get(), no_answer);
        }
        EXPECT_TRUE(eventually([&] { return load() == "system " + public_key; }, std::chrono::seconds(10)));
        scope.store->release();
        EXPECT_EQ(load(), "system " + public_key);
        EXPECT_EQ(scope.store->writes, 0);
        scope.store->calls = 0;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
}

// A session bus that does not say who owns the keyring's name holds a call no longer than a
// keyring that does not answer: the question is part of the call, within its wait.
TEST_F(KeyringWaitsTest, ABusThatDoesNotSayWhoOwnsTheKeyringHoldsACallOnlyForItsWait) {
    scope.store->set_server(":1.1");
    wait_for_keyring({std::chrono::milliseconds(100), std::chrono::hours(1)});
    scope.store->server_hangs = true;
    auto held = load_aside();
    const bool within_wait = answered(held);
    // Else it waits for the bus: let it go, so that the test ends.
    if (!within_wait) scope.store->release();
    ASSERT_TRUE(within_wait);
    EXPECT_EQ(held.get(), no_answer);
    scope.store->release();
    EXPECT_TRUE(eventually([&] { return load() == "system " + public_key; }, std::chrono::seconds(10)));
}
