#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/permissions.h"
#include "lib/setup.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "support/fake_app.h"
#include "util/search_path.h"

using namespace orlenta;

namespace {

// Keeps the test's changes of PATH to the test.
struct PathGuard {
    std::optional<std::string> saved;
    PathGuard() {
        if (const char* p = std::getenv("PATH")) saved = p;
    }
    ~PathGuard() { saved ? ::setenv("PATH", saved->c_str(), 1) : ::unsetenv("PATH"); }
    static std::string now() {
        const char* p = std::getenv("PATH");
        return p ? p : "<unset>";
    }
};

}  // namespace

TEST(PrependToPath, Rules) {
    PathGuard guard;
    test::TempDir tmp;
    const auto dir = tmp.path / "Prog";
    std::filesystem::create_directories(dir);
    std::ofstream(tmp.path / "file.txt") << "x";
    const std::string d = dir.string();

    ::unsetenv("PATH");
    prepend_to_path(dir);
    EXPECT_EQ(PathGuard::now(), d);  // no empty piece, which would mean the current folder

    ::setenv("PATH", ("/usr/bin:" + d + ":/bin").c_str(), 1);
    prepend_to_path(dir);
    EXPECT_EQ(PathGuard::now(), "/usr/bin:" + d + ":/bin");

    ::setenv("PATH", ("/usr/bin::" + d + "/").c_str(), 1);
    prepend_to_path(dir);
    EXPECT_EQ(PathGuard::now(), d + ":/usr/bin::" + d + "/");

    ::setenv("PATH", "/usr/bin", 1);
    prepend_to_path(tmp.path / "missing");
    prepend_to_path(tmp.path / "file.txt");
    EXPECT_EQ(PathGuard::now(), "/usr/bin");
}

TEST(PrependToPath, FindInPathSkipsEmptyPieces) {
    PathGuard guard;
    test::TempDir a, b;
    std::ofstream(b.path / "libfbclient.so.2") << "x";
    std::filesystem::create_directories(a.path / "libfbclient.so.2");  // a folder of that name is no library
    ::setenv("PATH", (":" + a.path.string() + "::" + b.path.string()).c_str(), 1);
    EXPECT_EQ(find_in_path("libfbclient.so.2"), b.path / "libfbclient.so.2");
    EXPECT_FALSE(find_in_path("nothing.so"));
}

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
};

}  // namespace

TEST_F(SetupTest, UnpairedComputerShowsTheMainWindowAndTheGreyTray) {
    const auto prog = tmp.path / "prog";
    std::filesystem::create_directories(prog / "fbclient");
    app->exe = prog / "orlenta-integrator";
    app->resource = prog;
    ::setenv("PATH", "/usr/bin", 1);

    ASSERT_TRUE(setup_app(app));
    EXPECT_EQ(PathGuard::now(), prog.string() + ":" + (prog / "fbclient").string() + ":/usr/bin");
    auto& tray = *app->trays.at("main-tray");
    EXPECT_EQ(tray.tooltip, "Integrator Orlenta: niesparowany");
    EXPECT_EQ(tray.menu.items.size(), 2u);
    EXPECT_EQ(TRAY_STATUS_CACHE().value.shown_icon, TrayIcon::NotConnected);
    EXPECT_TRUE(app->windows["main"]->visible);
}

TEST_F(SetupTest, PairedComputerStartsInTheTrayOnly) {
    paired();
    ASSERT_TRUE(setup_app(app));
    EXPECT_EQ(app->trays.at("main-tray")->tooltip, "Integrator Orlenta: bez łączności");
    EXPECT_FALSE(app->windows["main"]->visible);
}

TEST_F(SetupTest, WithoutANotificationAreaTheWindowIsAlwaysShown) {
    paired();
    ASSERT_TRUE(setup_app(app, /*has_notification_area=*/false));
    EXPECT_TRUE(app->windows["main"]->visible);
}

TEST_F(SetupTest, AnUnreadableConnectorFileCountsAsUnpaired) {
    std::filesystem::create_directories(app->config_dir);
    std::ofstream(app->config_dir / "connector.json") << R"({"connector_id": "c-1", "identity": {"connectorId": "c"}})";
    ASSERT_TRUE(setup_app(app));
    EXPECT_EQ(app->trays.at("main-tray")->tooltip, "Integrator Orlenta: niesparowany");
}

TEST_F(SetupTest, TrayFailuresAreFatal) {
    app->refuse_tray = true;
    EXPECT_EQ(setup_app(app).error(), "tray refused");

    auto no_icon = std::make_shared<test::FakeApp>();
    no_icon->mutable_context().default_window_icon.reset();
    EXPECT_FALSE(setup_app(no_icon));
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

TEST(PagePermissions, OnlyTheProgramsOwnOrigin) {
    const PageGrant g = make_page_grant();
    EXPECT_TRUE(page_may_call_commands("app://localhost/index.html"));
    EXPECT_TRUE(page_may_call_commands("app://localhost"));
    for (const char* url : {"https://example.com/", "app://localhost.evil/x", "app://other/index.html",
                            "file:///tmp/index.html", "about:blank", ""})
        EXPECT_FALSE(page_may_call_commands(url)) << url;
    EXPECT_TRUE(page_may_use(g, "settings", "app://localhost/settings.html", "event:listen"));
    EXPECT_TRUE(page_may_use(g, "main", "app://localhost/index.html", "event:listen"));
    EXPECT_FALSE(page_may_use(g, "other", "app://localhost/index.html", "event:listen"));
    EXPECT_FALSE(page_may_use(g, "main", "app://localhost/index.html", "window:hide"));
    EXPECT_FALSE(page_may_use(g, "main", "https://example.com/", "event:listen"));
}
