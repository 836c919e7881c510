/*
 * Runs the start-up update step against callbacks that read and count through the fixture's own
 * members. A test sets those members, calls start(), then looks at the result, the counters, the
 * sent events and the saved record. The check runs on a real thread and answers through a promise,
 * so answers, timeouts and dropped promises all take their real paths. Update state is global to
 * the process, hence the reset before and after each test.
 */
#include "update/startup_update.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_app.h"
#include "update/update_record.h"
#include "update/update_status.h"

using namespace orlenta;
using orlenta::test::FakeApp;
using orlenta::test::TempDir;
using namespace std::chrono_literals;

namespace {

class StartupUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        reset_update_state();
        app.config_dir = dir.path;
        env.stable_channel = [this] { return stable; };
        env.updater_configured = [this] { return configured; };
        env.start_check = [this](std::promise<bool> sender) -> Status {
            ++checks_started;
            checker = std::thread([this, sender = std::move(sender), given_up = gave_up.get_future()]() mutable {
                // The download must be in place before the answer is sent: the promise orders this
                // write before whatever the waiting side reads after it.
                if (check_download) pending = "0.4.0";
                // With no answer and no hang, the thread ends and destroys the promise unset, so
                // the wait ends in a broken promise instead of running out its 100 ms.
                if (answer) sender.set_value(*answer);
                else if (hang) given_up.wait();  // keeps the promise past the wait
            });
            return {};
        };
        env.answer_wait = 100ms;
        env.pending_version = [this] { return pending; };
        env.try_install = [this](InstallTrigger trigger) -> Status {
            EXPECT_EQ(trigger, InstallTrigger::Startup);
            ++installs;
            return fail("Nie ma pobranej aktualizacji.");
        };
    }
    void TearDown() override {
        if (checker.joinable()) checker.join();
        reset_update_state();
    }
    bool start() {
        // A promise gives out its future and takes a value only once, so each start needs a new
        // one.
        gave_up = std::promise<void>();
        bool answered = startup_update(app, env);
        // Releases a hanging check only after the start-up has returned; the join below would
        // otherwise never end. Joining also matters for the next start, since assigning to a
        // joinable std::thread terminates the program.
        gave_up.set_value();
        if (checker.joinable()) checker.join();
        return answered;
    }

    TempDir dir;
    FakeApp app;
    StartupEnv env;
    bool stable = true, configured = true, check_download = false, hang = false;
    std::optional<bool> answer = true;
    std::optional<std::string> pending;
    int checks_started = 0, installs = 0;
    std::thread checker;
    std::promise<void> gave_up;  // kept when the start-up has stopped waiting for the check
};

}  // namespace

TEST_F(StartupUpdate, OnDevOrWithoutAKeyNoCheckRunsButTheStatusIsSentWithItsChannel) {
    for (auto [is_stable, is_configured] : {std::pair{false, true}, std::pair{true, false}}) {
        stable = is_stable;
        configured = is_configured;
        // Events pile up across both rounds, and each round must send exactly one.
        app.events.clear();
        EXPECT_FALSE(start());
        ASSERT_EQ(app.events.size(), 1u);
        EXPECT_EQ(app.events[0].first, "update:status");
        EXPECT_EQ(app.events[0].second["state"], "idle");
    }
    EXPECT_EQ(checks_started, 0);
    EXPECT_EQ(installs, 0);
}

TEST_F(StartupUpdate, CountsAsAnsweredOnlyWhenTrueArrivesInTime) {
    struct Case {
        std::optional<bool> answer;
        bool hang;
        bool answered;
    };
    // In order: true in time, false in time, a wait that runs out, and a promise dropped without a
    // value.
    for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{std::nullopt, true, false},
                         Case{std::nullopt, false, false}}) {
        answer = c.answer;
        hang = c.hang;
        EXPECT_EQ(start(), c.answered);
    }
}

TEST_F(StartupUpdate, InstallsAStartUpDownloadOnceFromThisVersion) {
    check_download = true;
    EXPECT_TRUE(start());
    EXPECT_EQ(installs, 1);
    // The attempt is recorded even though try_install failed, which is what stops the second start
    // from installing.
    EXPECT_EQ(load_persisted(app).startup_attempt, (StartupAttempt{"0.4.0", "0.3.0"}));

    // The next start, still at 0.3.0, downloads the same version again: the schedule or the user
    // installs it, not the start-up.
    EXPECT_TRUE(start());
    EXPECT_EQ(installs, 1);

    // One tried from an older version does not count.
    save_persisted(app, Persisted{std::nullopt, std::nullopt, StartupAttempt{"0.4.0", "0.2.0"}});
    EXPECT_TRUE(start());
    EXPECT_EQ(installs, 2);
}
