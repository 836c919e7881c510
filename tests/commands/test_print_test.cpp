#include "commands/test_print.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_results.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/posnet_sim.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

class TestPrint : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fiscal_state();
        app.config_dir = dir.path;
        io = system_printer_opening();
        io.clock = &clock;
    }
    void TearDown() override { reset_fiscal_state(); }

    FiscalConfig on(const std::string& port, std::string model = "posnet") {
        FiscalConfig c;
        c.model = std::move(model);
        c.port = port;
        return c;
    }
    // The status with its trace left out, as a test must not change the rest.
    static nlohmann::ordered_json without_trace(FiscalStatus s) {
        s.last_trace.clear();
        return fiscal_status_json(s);
    }

    TempDir dir;
    FakeApp app;
    FakeClock clock;
    PrinterOpening io;
};

}  // namespace

TEST_F(TestPrint, AnswersTheStatusShowsTheTraceAndKeepsTheRestOfTheStatus) {
    ElzabSim sim(SimTransport::Pty, &clock);
    clock.set_peer(&sim);
    change_fiscal_status(app, [](FiscalStatus& s) {
        s.state = "idle";
        s.message = "Gotowa.";
        s.printed_total = 3;
        s.last_number = "17";
    });
    const auto before = without_trace(fiscal_status_snapshot());
    app.events.clear();

    auto answer = fiscal_test_print_task(app, on(sim.pty_path(), "elzab"), io);
    EXPECT_EQ(answer.value_or(answer.error()), "Drukarka odpowiada (protokol ELZAB) i jest gotowa.");
    const FiscalStatus after = fiscal_status_snapshot();
    EXPECT_EQ(without_trace(after), before);
    EXPECT_NE(after.last_trace.find("> 1B 54"), std::string::npos) << after.last_trace;
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "fiscal:status");
    EXPECT_EQ(app.events[0].second["last_trace"], after.last_trace);
    EXPECT_TRUE(printer_activity(clock.now()).since_last_print);
    // Nothing saved, and the lock is free again.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "fiscal.json"));
    EXPECT_TRUE(std::unique_lock(PRINTER_LOCK(), std::try_to_lock).owns_lock());
}

TEST_F(TestPrint, AFailedStatusIsTheAnswerAndStillShowsTheExchange) {
    PosnetSim sim(SimTransport::Pty, &clock);
    clock.set_peer(&sim);
    sim.add_fault(SimFault::make("", SimFault::Action::Silent));
    auto answer = fiscal_test_print_task(app, on(sim.pty_path()), io);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_FALSE(fiscal_status_snapshot().last_trace.empty());
    EXPECT_EQ(fiscal_status_snapshot().state, "off");
}

TEST_F(TestPrint, RefusalsComeFirstAndOnlyAPassedCheckCountsAsPrinterActivity) {
    // An update being installed wins over a free lock.
    UPDATE_IN_PROGRESS() = true;
    EXPECT_EQ(fiscal_test_print_task(app, on("/dev/nic"), io).error(), "Trwa aktualizacja integratora. Spróbuj za chwilę.");
    UPDATE_IN_PROGRESS() = false;

    // A pass of the job loop holds the printer: the check does not wait for it.
    {
        std::lock_guard pass(PRINTER_LOCK());
        auto other = std::async(std::launch::async, [&] { return fiscal_test_print_task(app, on("/dev/nic"), io); });
        ASSERT_TRUE(eventually(other, 5s));
        EXPECT_EQ(other.get().error(), "Drukarka zajęta, spróbuj za chwilę.");
    }
    EXPECT_FALSE(printer_activity(clock.now()).since_last_print);

    FiscalConfig none;
    EXPECT_EQ(fiscal_test_print_task(app, none, io).error(), "Wybierz model drukarki.");
    // A printer that cannot be opened: its text, after the activity was renewed.
    reset_fiscal_state();
    const std::string gone = (dir.path / "ttyUSB0").string();
    const MonoTime before = clock.now();
    EXPECT_EQ(fiscal_test_print_task(app, on(gone), io).error(),
              "Nie moge otworzyc portu " + gone + ": brak urzadzenia. Sprawdz kabel i numer portu.");
    ASSERT_TRUE(printer_activity(clock.now()).since_last_print);
    // Seen from a moment before the call, the renewal lies at or after it, whatever the machine's speed.
    EXPECT_LE(*printer_activity(before).since_last_print, 0s);
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(std::unique_lock(PRINTER_LOCK(), std::try_to_lock).owns_lock());
}
