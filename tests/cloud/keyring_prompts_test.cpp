// The unlock prompts a person meets when they close them: a real keyring on a private session bus
// whose prompter refuses each prompt after a while and counts them (refusing_prompter, built from
// tests/support/keyring_prompter.c, run by tests/support/with_secret_service.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>

#include "cloud/cloud_platform.h"
#include "cloud/credential_store.h"
#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/keyring_control.h"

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
    std::string load() {
        auto key = load_device_key(app);
        return key ? key->key_storage + " " + key->public_key : "error " + key.error();
    }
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
