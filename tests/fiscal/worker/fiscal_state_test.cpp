/*
 * Tests the fiscal status kept for the whole process, the times and flags beside it, and the wait
 * of the job loop. A change goes through change_fiscal_status, which edits the shared status and
 * sends it as an event, and a snapshot reads it back. All of this outlives a single test, so the
 * fixture resets it before and after each one. The print journal is separate state, which the one
 * test that uses it resets itself.
 */
#include "fiscal/worker/fiscal_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fiscal/worker/job_results.h"
#include "fiscal/worker/print_journal.h"
#include "support/eventually.h"
#include "support/fake_app.h"

using namespace orlenta;
using orlenta::test::asleep_in_a_wait;
using orlenta::test::eventually;
using orlenta::test::FakeApp;
using namespace std::chrono_literals;

namespace {

class FiscalState : public ::testing::Test {
protected:
    void SetUp() override { reset_fiscal_state(); }
    void TearDown() override { reset_fiscal_state(); }
};

}  // namespace

TEST_F(FiscalState, StartsOffWithItsOwnTextAndIdenticalChangesSendIdenticalEvents) {
    EXPECT_EQ(fiscal_status_json(fiscal_status_snapshot()).dump(),
              R"({"state":"off","message":"Drukarka nie jest skonfigurowana.","printed_total":0,"failed_total":0,)"
              R"("last_number":null,"last_error":null,"socket":false,"last_trace":"","warnings":[]})");
    FakeApp app;
    for (int i = 0; i < 2; ++i) change_fiscal_status(app, [](FiscalStatus& s) { s.socket = true; });
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[0].first, "fiscal:status");
    // Setting socket to true a second time alters nothing, yet still sends an event: repeated
    // changes are not dropped.
    EXPECT_EQ(app.events[0].second, app.events[1].second);
    EXPECT_TRUE(app.events[1].second["socket"].get<bool>());
}

TEST_F(FiscalState, ABrokenStatusAnswersEmptyAndTakesNoChange) {
    FakeApp app;
    try {
        // The exception leaves the scope while the lock is held, which marks the status as broken.
        // From then on a snapshot is blank, without even the "off" text, and a change sends no
        // event.
        Guarded<FiscalStatus>::Lock lock(FISCAL_STATUS());
        throw 1;
    } catch (int) {
    }
    change_fiscal_status(app, [](FiscalStatus& s) { s.state = "idle"; });
    EXPECT_TRUE(app.events.empty());
    EXPECT_EQ(fiscal_status_json(fiscal_status_snapshot()).dump(),
              R"({"state":"","message":"","printed_total":0,"failed_total":0,)"
              R"("last_number":null,"last_error":null,"socket":false,"last_trace":"","warnings":[]})");
}

TEST_F(FiscalState, PrinterActivityFollowsTheLastPrintAndTheOutbox) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(printer_activity(t0).since_last_print);
    EXPECT_FALSE(printer_activity(t0).outbox_pending);
    mark_print_activity(t0);
    // A report waiting for the service, as the record of the jobs' fates says.
    test::TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    reset_print_journal();
    note_report_undelivered(app, "j1", "R/1", nlohmann::ordered_json::parse(R"({"fiscalNumber":"7","outcome":"printed"})"));
    // The time is passed in, so the elapsed 5s is exact and needs no sleep.
    const auto a = printer_activity(t0 + 5s);
    ASSERT_TRUE(a.since_last_print);
    EXPECT_EQ(*a.since_last_print, 5s);
    EXPECT_TRUE(a.outbox_pending);
    reset_print_journal();
}

TEST_F(FiscalState, WakesDuringAPassGiveOneImmediatePassAndAWakeEndsAWaitAtOnce) {
    // Wakes set a flag and are not counted: three of them end one wait, and the second wait runs
    // out its 20ms.
    for (int i = 0; i < 3; ++i) wake_job_loop();
    EXPECT_TRUE(wait_for_jobs(10s));   // the wakes kept in the flag end the wait at once
    EXPECT_FALSE(wait_for_jobs(20ms));  // and only once

    // Taken here because this thread does the waiting; inside the lambda gettid would name the
    // waker.
    const pid_t waiter = ::gettid();
    std::thread waker([waiter] {
        // Once the wait has begun.
        EXPECT_TRUE(eventually([&] { return asleep_in_a_wait(waiter); }, 10s));
        wake_job_loop();
    });
    EXPECT_TRUE(wait_for_jobs(60s));
    waker.join();
}
