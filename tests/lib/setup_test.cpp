#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <unistd.h>

#include "lib/setup.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/path_guard.h"

using namespace orlenta;
using orlenta::test::PathGuard;

namespace {

struct SetupTest : ::testing::Test {
    PathGuard guard;
    test::TempDir tmp;
    std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
    void SetUp() override {
        TRAY_STATUS_CACHE().value = {};
        app->config_dir = tmp.path / "config";
        app->windows["main"] = std::make_shared<test::FakeWindow>();
    }
    void paired() {
        std::filesystem::create_directories(app->config_dir);
        std::ofstream(app->config_dir / "connector.json") << R"({"api_url": null, "connector_id": "c-1"})";
    }

    // Stand-ins for the lifelong threads: the real ones would reach for the cloud and outlive
    // the test. Each notes the system's id of its thread, which tells the order in which the
    // threads were created even when the later one happens to run first.
    struct Started {
        std::string what;
        pid_t tid;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Started> started;
    std::size_t spawned = 0;
    std::vector<LifelongThread> stand_ins(const test::FakeApp* expected) {
        std::vector<LifelongThread> out;
        for (const auto& t : lifelong_threads())
            out.push_back({t.what, [this, what = t.what, expected](AppHandlePtr handle) {
                               std::lock_guard lock(mu);
                               started.push_back(
                                   {what + (handle.get() == expected ? "" : " with another handle"), ::gettid()});
                               cv.notify_all();
                           }});
        return out;
    }
    // The names in the order their threads were created. The system hands thread ids out in
    // turn, starting again at the bottom past pid_max; two threads created one right after the
    // other are far less than half that range apart.
    std::vector<std::string> in_creation_order() {
        long pid_max = 4194304;
        std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
        auto by_creation = started;
        std::sort(by_creation.begin(), by_creation.end(), [pid_max](const Started& a, const Started& b) {
            const long gap = ((long(b.tid) - long(a.tid)) % pid_max + pid_max) % pid_max;
            return gap != 0 && gap < pid_max / 2;
        });
        std::vector<std::string> names;
        for (const auto& s : by_creation) names.push_back(s.what);
        return names;
    }
    Status setup(const std::shared_ptr<test::FakeApp>& a, bool has_notification_area = true) {
        auto threads = stand_ins(a.get());
        auto st = setup_app(a, has_notification_area, threads);
        if (st) spawned += threads.size();
        return st;
    }
    // The stand-ins run on detached threads and use this fixture: it waits for them.
    void TearDown() override {
        std::unique_lock lock(mu);
        cv.wait_for(lock, test::scaled(std::chrono::seconds(10)), [&] { return started.size() >= spawned; });
    }
    Status setup(bool has_notification_area = true) { return setup(app, has_notification_area); }
};

}  // namespace

TEST_F(SetupTest, UnpairedComputerShowsTheMainWindowAndTheGreyTray) {
    const auto prog = tmp.path / "prog";
    std::filesystem::create_directories(prog / "fbclient");
    app->exe = prog / "orlenta-integrator";
    app->resource = prog;
    ::setenv("PATH", "/usr/bin", 1);

    ASSERT_TRUE(setup());
    EXPECT_EQ(PathGuard::now(), prog.string() + ":" + (prog / "fbclient").string() + ":/usr/bin");
    auto& tray = *app->trays.at("main-tray");
    EXPECT_EQ(tray.tooltip, "Integrator Orlenta: niesparowany");
    EXPECT_EQ(tray.menu.items.size(), 2u);
    EXPECT_EQ(TRAY_STATUS_CACHE().value.shown_icon, TrayIcon::NotConnected);
    EXPECT_TRUE(app->windows["main"]->visible);

    // The lifelong threads start, each with the program's handle: the heartbeat first, then the
    // background start-up, then the pairing found in progress.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, test::scaled(std::chrono::seconds(10)), [&] { return started.size() == 3; }));
    EXPECT_EQ(in_creation_order(), (std::vector<std::string>{"heartbeat", "background-startup", "pairing"}));
}

TEST_F(SetupTest, PairedComputerStartsInTheTrayOnly) {
    paired();
    ASSERT_TRUE(setup());
    EXPECT_EQ(app->trays.at("main-tray")->tooltip, "Integrator Orlenta: bez łączności");
    EXPECT_FALSE(app->windows["main"]->visible);
}

TEST_F(SetupTest, WithoutANotificationAreaTheWindowIsAlwaysShown) {
    paired();
    ASSERT_TRUE(setup(/*has_notification_area=*/false));
    EXPECT_TRUE(app->windows["main"]->visible);
}

TEST_F(SetupTest, AnUnreadableConnectorFileCountsAsUnpaired) {
    std::filesystem::create_directories(app->config_dir);
    std::ofstream(app->config_dir / "connector.json") << R"({"connector_id": "c-1", "identity": {"connectorId": "c"}})";
    ASSERT_TRUE(setup());
    EXPECT_EQ(app->trays.at("main-tray")->tooltip, "Integrator Orlenta: niesparowany");
}

TEST_F(SetupTest, TrayFailuresAreFatal) {
    app->refuse_tray = true;
    EXPECT_EQ(setup().error(), "tray refused");

    auto no_icon = std::make_shared<test::FakeApp>();
    no_icon->mutable_context().default_window_icon.reset();
    EXPECT_FALSE(setup(no_icon));
    EXPECT_TRUE(no_icon->trays.empty());
}

TEST(WindowEvents, OnlyTheMainWindowIsHiddenInsteadOfClosed) {
    test::FakeApp app;
    auto main = std::make_shared<test::FakeWindow>();
    main->visible = true;
    app.windows["main"] = main;
    EXPECT_TRUE(on_window_event(app, "main", WindowEventKind::CloseRequested));
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(on_window_event(app, "settings", WindowEventKind::CloseRequested));
    EXPECT_FALSE(on_window_event(app, "main", WindowEventKind::Other));
}
