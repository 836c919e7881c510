/*
 * Drives the install gate through try_install_update and checks when it installs a waiting
 * download, when it refuses, and what it leaves behind. The fixture hands the gate a GateEnv of
 * fakes whose callbacks read the fixture's fields, so a test sets those fields, puts a download in
 * place, runs the gate and then reads what the callbacks recorded. The pending update, the update
 * flag and the printer and update locks are process-wide, so they are reset around each test or
 * put back by it.
 */
#include "update/install_gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "host/tray_status.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/held_elsewhere.h"

using namespace orlenta;
using orlenta::test::asleep_in_a_wait;
using orlenta::test::eventually;
using orlenta::test::FakeApp;
using orlenta::test::FakeClock;
using orlenta::test::HeldElsewhere;
using namespace std::chrono_literals;

namespace {

// The gate with a fake clock that moves only when the gate sleeps, and an installer that
// records what it was given instead of ending the process.
class InstallGate : public ::testing::Test {
protected:
    // The tray is created before a test reports a status, because one test reads the menu that the
    // status leaves in it. Hour 2 lies inside the night window, so time of day refuses nothing
    // unless a test moves the clock.
    void SetUp() override {
        reset_fiscal_state();
        reset_update_state();
        app.create_tray(TrayConfig{std::string(MAIN_TRAY_ID), {}, "Integrator Orlenta", {}, false});
        env.clock = &clock;
        clock.set_local_hour(2);
        // The time is added before the test's own hook runs, so a hook can act on how long the
        // gate has slept. The flag is sampled anew at each sleep; the last sample stays.
        clock.on_sleep = [this](std::chrono::steady_clock::duration d) {
            slept += d;
            flag_while_waiting = UPDATE_IN_PROGRESS().load();
            if (on_sleep) on_sleep();
        };
        // Read when the gate asks, not copied at set-up, so a test can change the activity while
        // the gate waits.
        env.activity = [this] { return activity; };
        env.stable_channel = [this] { return stable; };
        // Everything is recorded before the error is returned, so installed_bytes is also set when
        // the installer was reached and failed. It stays empty only when the gate refused earlier.
        env.install = [this](const PendingUpdate& d) -> Status {
            installed_bytes = d.bytes;
            flag_at_install = UPDATE_IN_PROGRESS().load();
            printer_held_at_install = printer_busy_elsewhere();
            if (install_error) return fail(*install_error);
            return {};
        };
        env.end_process = [this] { ended = true; };
    }
    void TearDown() override {
        reset_fiscal_state();
        reset_update_state();
    }

    void download(const std::string& version) {
        {
            // The inner block lets go of the pending update's lock before the status calls. The
            // bytes carry the version, so "installer 0.4.0" shows which download reached the
            // installer.
            Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
            lock.state() = PendingUpdate{UpdateRelease{version, {}, {}, "https://r/x.sh", "sig"}, "installer " + version};
        }
        // As a check leaves it: the version named while downloading, then ready.
        set_status_downloading(app, version, 1);
        set_status_ready(app, version);
    }

    // Tries the lock from a thread of its own: the installer callback runs while the gate holds
    // the printer, and a thread must not try a standard mutex it already owns. The probe frees the
    // lock if it got it, and the join makes the answer ready to read.
    static bool printer_busy_elsewhere() {
        bool busy = false;
        std::thread([&] {
            std::unique_lock l(PRINTER_LOCK(), std::try_to_lock);
            busy = !l.owns_lock();
        }).join();
        return busy;
    }

    Status run(InstallTrigger trigger) { return try_install_update(app, trigger, env); }

    FakeApp app;
    GateEnv env;
    FakeClock clock;
    std::chrono::steady_clock::duration slept{};
    PrinterActivity activity{};
    bool stable = true;
    std::optional<std::string> install_error;
    std::function<void()> on_sleep;
    std::optional<std::string> installed_bytes;
    bool flag_at_install = false, flag_while_waiting = false, printer_held_at_install = false, ended = false;
};

}  // namespace

TEST_F(InstallGate, InstallsWithThePrinterHeldAndTheJobLoopStoodAsideThenEndsTheProcess) {
    download("0.4.0");
    EXPECT_TRUE(run(InstallTrigger::User));
    EXPECT_EQ(installed_bytes, "installer 0.4.0");
    EXPECT_TRUE(flag_at_install);
    EXPECT_TRUE(printer_held_at_install);
    EXPECT_TRUE(ended);
    const auto s = update_status_snapshot(app);
    EXPECT_EQ(s.state, "installing");
    EXPECT_EQ(s.message, "Instaluję wersję 0.4.0…");
    EXPECT_FALSE(pending_update_version());
}

TEST_F(InstallGate, RefusesByTheRulesAndKeepsTheDownloadWaiting) {
    // The first value is the time since the last print, empty for none; 599 s and 600 s stand on
    // either side of the quiet limit.
    const PrinterActivity quiet{}, printed_599s{599s, false}, printed_600s{600s, false}, outbox{std::nullopt, true};
    struct Case {
        InstallTrigger trigger;
        bool stable;
        int hour;
        PrinterActivity activity;
        std::optional<std::string_view> refusal;
    };
    // On the stable channel a scheduled install runs from hour 1 through hour 4, so 0 and 5 are
    // refused. Off that channel, hour 12 with a print 599 s ago still installs. A pending outbox
    // refuses all three triggers.
    const Case cases[] = {
        {InstallTrigger::Scheduled, true, 0, quiet, OUTSIDE_NIGHT_TEXT},
        {InstallTrigger::Scheduled, true, 1, quiet, std::nullopt},
        {InstallTrigger::Scheduled, true, 4, quiet, std::nullopt},
        {InstallTrigger::Scheduled, true, 5, quiet, OUTSIDE_NIGHT_TEXT},
        {InstallTrigger::Scheduled, true, 2, printed_599s, PRINTER_NOT_QUIET_TEXT},
        {InstallTrigger::Scheduled, true, 2, printed_600s, std::nullopt},
        {InstallTrigger::Scheduled, false, 12, printed_599s, std::nullopt},
        {InstallTrigger::User, true, 12, quiet, std::nullopt},
        {InstallTrigger::Startup, true, 12, quiet, std::nullopt},
        {InstallTrigger::User, true, 12, outbox, OUTBOX_PENDING_TEXT},
        {InstallTrigger::Startup, true, 12, outbox, OUTBOX_PENDING_TEXT},
        {InstallTrigger::Scheduled, false, 2, outbox, OUTBOX_PENDING_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "trigger " << int(c.trigger) << " stable " << c.stable << " hour " << c.hour);
        reset_update_state();
        // Cleared for each row, so the flag check at the end speaks of this row alone.
        UPDATE_IN_PROGRESS() = false;
        installed_bytes.reset();
        download("0.4.0");
        stable = c.stable;
        clock.set_local_hour(c.hour);
        activity = c.activity;
        auto r = run(c.trigger);
        if (!c.refusal) {
            EXPECT_TRUE(r);
            EXPECT_TRUE(installed_bytes);
            continue;
        }
        // Ends the whole test when a row installs against its rule, since there is then no error
        // to read below.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *c.refusal);
        EXPECT_FALSE(installed_bytes);
        const auto s = update_status_snapshot(app);
        EXPECT_EQ(s.state, "ready");
        EXPECT_EQ(s.available, "0.4.0");
        EXPECT_EQ(s.message, *c.refusal);
        EXPECT_EQ(pending_update_version(), "0.4.0");
        EXPECT_FALSE(UPDATE_IN_PROGRESS());
    }
}

TEST_F(InstallGate, NothingDownloadedNeverRaisesTheUpdateFlag) {
    UPDATE_IN_PROGRESS() = false;
    auto r = run(InstallTrigger::User);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NOTHING_DOWNLOADED_TEXT);
    EXPECT_EQ(update_status_snapshot(app).message, NOTHING_DOWNLOADED_TEXT);
    // The refusal comes before any wait for the printer.
    EXPECT_EQ(slept, 0s);
    EXPECT_FALSE(UPDATE_IN_PROGRESS());
}

TEST_F(InstallGate, APrinterBusyForThreeMinutesRefusesAndPutsEverythingBack) {
    download("0.4.0");
    // Another user of the printer: the job loop's pass under way.
    HeldElsewhere printer(PRINTER_LOCK());

    auto r = run(InstallTrigger::User);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PRINTER_STILL_BUSY_TEXT);
    // The wait runs on the fake clock, so no real minutes pass. The upper bound leaves room for
    // less than two steps beyond the full wait.
    EXPECT_GE(slept, PRINTER_WAIT);
    EXPECT_LT(slept, PRINTER_WAIT + PRINTER_WAIT_STEP + PRINTER_WAIT_STEP);
    EXPECT_TRUE(flag_while_waiting);
    EXPECT_FALSE(UPDATE_IN_PROGRESS());
    EXPECT_EQ(pending_update_version(), "0.4.0");
    EXPECT_EQ(update_status_snapshot(app).state, "ready");
    EXPECT_FALSE(installed_bytes);
}

TEST_F(InstallGate, AReceiptPrintedDuringTheWaitIsSeenOnceThePrinterIsFree) {
    download("0.4.0");
    HeldElsewhere printer(PRINTER_LOCK());
    // The job loop's pass under way ends with a receipt whose outcome the service has not taken.
    on_sleep = [&] {
        // The pending outbox is set before the printer is let go, so a gate that trusted what it
        // read before the wait would install here. The second condition makes this happen once.
        if (slept >= 10s && !activity.outbox_pending) {
            activity.outbox_pending = true;
            printer.let_go();
        }
    };
    auto r = run(InstallTrigger::User);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OUTBOX_PENDING_TEXT);
    EXPECT_FALSE(UPDATE_IN_PROGRESS());
    EXPECT_FALSE(printer_busy_elsewhere());
    EXPECT_EQ(pending_update_version(), "0.4.0");
}

TEST_F(InstallGate, AnInstallerThatWillNotStartLeavesTheUpdateReadyInTheTray) {
    download("0.4.0");
    install_error = "Permission denied (os error 13)";
    auto r = run(InstallTrigger::User);
    ASSERT_FALSE(r);
    // The caller gets the installer's bare error, while the status message puts the version in
    // front of it.
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    EXPECT_FALSE(ended);
    const auto s = update_status_snapshot(app);
    EXPECT_EQ(s.state, "ready");
    EXPECT_EQ(s.message, "Instalacja wersji 0.4.0 się nie udała: Permission denied (os error 13)");
    EXPECT_EQ(pending_update_version(), "0.4.0");
    EXPECT_FALSE(UPDATE_IN_PROGRESS());
    EXPECT_FALSE(printer_busy_elsewhere());
    const auto& menu = app.trays.at(std::string(MAIN_TRAY_ID))->menu.items;
    // Checked as an assertion because the next line indexes the menu.
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[1].id, "update-restart");
}

TEST_F(InstallGate, WaitsForARunningCheckToFinish) {
    download("0.4.0");
    // Stands in for a running check by holding the update lock on the test's thread.
    std::unique_lock check(UPDATE_LOCK());
    std::atomic<bool> done{false};
    std::atomic<pid_t> gate_thread{0};
    std::thread gate([&] {
        // Published before the gate runs, so the test can watch this very thread; 0 means it has
        // not started.
        gate_thread = ::gettid();
        (void)run(InstallTrigger::User);
        done = true;
    });
    // The gate has come to the lock and sleeps there, so it went no further.
    EXPECT_TRUE(eventually([&] { return gate_thread != 0 && asleep_in_a_wait(gate_thread); }, 5s));
    // Not an assertion: returning here with the thread still joinable would end the process.
    EXPECT_FALSE(done);
    // Must come before the join, which would otherwise wait for good on a gate blocked by this
    // lock.
    check.unlock();
    gate.join();
    EXPECT_TRUE(installed_bytes);
}
