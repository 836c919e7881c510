/*
 * Calls the update commands by name, with a fake app behind them, and checks the status or the
 * refusal that comes back. The pending update, the update lock, the fiscal state and the print
 * journal outlive a single test, so the fixture resets them before and after each one.
 */
#include "commands/update_commands.h"

#include <gtest/gtest.h>

#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_results.h"
#include "fiscal/worker/print_journal.h"
#include "host/tray_status.h"
#include "lib/dispatch.h"
#include "support/command_call.h"
#include "support/fake_app.h"
#include "support/held_elsewhere.h"
#include "update/install_rules.h"
#include "update/update_status.h"

using namespace orlenta;
using orlenta::test::HeldElsewhere;
using namespace std::chrono_literals;

namespace {

// On success value holds the command's result, on refusal the error text.
struct Answer {
    bool ok;
    nlohmann::json value;
};

Answer call(const std::shared_ptr<test::FakeApp>& app, const std::string& name) {
    auto [ok, value] = test::call_command(app, name);
    return {ok, std::move(value)};
}

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        reset_update_state();
        reset_fiscal_state();
        reset_print_journal();
        app->config_dir = dir.path;
    }
    void TearDown() override {
        reset_update_state();
        reset_fiscal_state();
        reset_print_journal();
    }
    test::TempDir dir;
    std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
};

}  // namespace

TEST_F(UpdateCommands, ACheckRunsToItsEndAndAnswersTheStatus) {
    // This build names no updater key: the check shows that updates are off.
    auto a = call(app, "update_check_now");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["state"], "disabled");
    EXPECT_EQ(a.value["message"], "Aktualizacje jeszcze nie są włączone.");
}

TEST_F(UpdateCommands, ACheckOrAnInstallUnderWayRefusesAnotherCheckAtOnce) {
    HeldElsewhere other(UPDATE_LOCK());
    auto a = call(app, "update_check_now");
    // Released only after the answer came, which shows that the command did not wait for the lock.
    other.let_go();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Sprawdzanie już trwa.");
}

TEST_F(UpdateCommands, ARestartAnswersTheGatesRefusal) {
    auto a = call(app, "update_restart_now");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, NOTHING_DOWNLOADED_TEXT);

    // A printed receipt whose report has not reached the service yet blocks the restart.
    note_report_undelivered(*app, "job-1", "17/2026", nlohmann::ordered_json::parse(R"({"fiscalNumber":"7","outcome":"printed"})"));
    {
        // The block releases the lock before the command looks at the pending update.
        Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
        lock.state() = PendingUpdate{UpdateRelease{"0.4.0", {}, {}, "", ""}, "bytes"};
    }
    a = call(app, "update_restart_now");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, OUTBOX_PENDING_TEXT);
    // A refused restart keeps the downloaded update for a later try.
    EXPECT_EQ(pending_update_version(), "0.4.0");
}

TEST_F(UpdateCommands, TheTrayItemRunsTheInstallForTheUser) {
    register_update_restart();
    // The name is overloaded: without arguments it returns the registered function, with an app it
    // runs the install. The pointer's type selects the second.
    const UpdateRestartThread body = &orlenta::update_restart_thread;
    ASSERT_EQ(update_restart_thread(), body);
    // Nothing downloaded: the refusal reaches the user through the status.
    orlenta::update_restart_thread(app);
    EXPECT_EQ(update_status_snapshot(*app).message, NOTHING_DOWNLOADED_TEXT);
}
