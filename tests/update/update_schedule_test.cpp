#include "update/update_schedule.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/held_elsewhere.h"
#include "update/update_status.h"

using namespace orlenta;
using orlenta::test::FakeClock;
using orlenta::test::HeldElsewhere;
using namespace std::chrono_literals;

namespace {

// The loop's passes driven by hand: the clock moves by a minute before each pass, as the loop's
// sleep would move it.
class UpdateScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.clock = &clock;
        clock.set_local_hour(12);
        env.random = [] { return std::uint64_t{1801} * 7 + 100; };  // 100 s of spread
        env.activity = [this] { return activity; };
        env.stable_channel = [this] { return stable; };
        env.run_check = [this] {
            checks.push_back(clock.now() - start);
            clock.advance(check_takes);
            if (check_downloads) pending = "0.4.0";
        };
        env.pending_version = [this] { return pending; };
        env.try_install = [this](InstallTrigger trigger) -> Status {
            EXPECT_EQ(trigger, InstallTrigger::Scheduled);
            installs.push_back(clock.now() - start);
            if (install_refused) return fail("Drukarka nadal drukuje. Spróbuję ponownie za godzinę.");
            return {};
        };
    }

    // Runs the passes of `minutes` wakes.
    void wake(UpdateSchedule& s, int minutes) {
        for (int i = 0; i < minutes; ++i) {
            env.clock->sleep(SCHEDULE_WAKE);
            update_schedule_pass(s, env);
        }
    }

    ScheduleEnv env;
    FakeClock clock;
    const MonoTime start = clock.now();
    PrinterActivity activity{};
    bool stable = false;
    std::chrono::steady_clock::duration check_takes = 5s;
    bool check_downloads = false;
    bool install_refused = false;
    std::optional<std::string> pending;
    std::vector<std::chrono::steady_clock::duration> checks, installs;
};

}  // namespace

TEST_F(UpdateScheduleTest, WithoutAStartUpAnswerTheFirstCheckRunsAtTheThirdWakeThenEverySixHoursAndABit) {
    auto s = start_update_schedule(env, false);
    wake(s, 2);
    EXPECT_TRUE(checks.empty());
    wake(s, 1);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0], 180s);
    // The next one is due 6 h 100 s after the end of this one, at the first wake after it.
    wake(s, 6 * 60 + 1);
    EXPECT_EQ(checks.size(), 1u);
    wake(s, 1);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_GE(checks[1], checks[0] + check_takes + CHECK_INTERVAL + 100s);
    EXPECT_LT(checks[1], checks[0] + check_takes + CHECK_INTERVAL + 100s + SCHEDULE_WAKE);
}

TEST_F(UpdateScheduleTest, AfterAnAnsweredStartUpCheckTheFirstCheckWaitsAWholeInterval) {
    auto s = start_update_schedule(env, true);
    EXPECT_EQ(s.next_check - start, CHECK_INTERVAL + 100s);
    wake(s, 6 * 60 + 1);
    EXPECT_TRUE(checks.empty());
    wake(s, 1);
    EXPECT_EQ(checks.size(), 1u);
    // The spread stays within half an hour, whatever the random source gives.
    EXPECT_EQ(check_interval(0), CHECK_INTERVAL);
    EXPECT_EQ(check_interval(1800), CHECK_INTERVAL + 1800s);
    EXPECT_EQ(check_interval(1801), CHECK_INTERVAL);
}

TEST_F(UpdateScheduleTest, ADueCheckIsSkippedWhileAnotherCheckOrAnInstallHoldsTheLock) {
    auto s = start_update_schedule(env, false);
    {
        HeldElsewhere other(UPDATE_LOCK());
        wake(s, 4);
        EXPECT_TRUE(checks.empty());
    }
    wake(s, 1);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0], 300s);
}

TEST_F(UpdateScheduleTest, ADevDownloadIsInstalledInTheSamePassThatMadeIt) {
    check_downloads = true;
    auto s = start_update_schedule(env, false);
    wake(s, 3);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0], 180s + check_takes);
}

TEST_F(UpdateScheduleTest, OnStableARefusedInstallWaitsAnHourAndTheOutboxOnlyAMinute) {
    stable = true;
    pending = "0.4.0";
    clock.set_local_hour(2);
    auto s = start_update_schedule(env, true);

    // A receipt outcome waits: every pass skips, with no hour's wait.
    activity.outbox_pending = true;
    wake(s, 3);
    EXPECT_TRUE(installs.empty());
    activity.outbox_pending = false;

    // Printed five minutes ago: not quiet yet.
    activity.since_last_print = 300s;
    wake(s, 1);
    EXPECT_TRUE(installs.empty());
    activity.since_last_print = 601s;

    install_refused = true;
    wake(s, 1);
    ASSERT_EQ(installs.size(), 1u);
    wake(s, 59);
    EXPECT_EQ(installs.size(), 1u);
    wake(s, 1);
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[1] - installs[0], 3600s);

    // Outside the night nothing is tried, however long the wait.
    install_refused = false;
    clock.set_local_hour(5);
    wake(s, 120);
    EXPECT_EQ(installs.size(), 2u);
}
