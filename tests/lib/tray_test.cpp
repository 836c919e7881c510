/*
 * Feeds icon and menu events to the tray handlers and reads the outcome from a fake window's calls
 * and the fake app's exit code.
 */
#include <gtest/gtest.h>

#include "host/tray_fixture.h"
#include "lib/tray.h"

using namespace orlenta;
using orlenta::test::TrayTest;

TEST_F(TrayTest, LeftClickReleaseTogglesTheMainWindow) {
    auto main = std::make_shared<test::FakeWindow>();
    app->windows["main"] = main;
    const TrayEvent left_up{TrayEventKind::Click, MouseButton::Left, ButtonState::Up};

    // Each of these four differs from `left_up` in its kind, button or state, and none may touch
    // the window.
    on_tray_icon_event(*app, {TrayEventKind::Click, MouseButton::Left, ButtonState::Down});
    on_tray_icon_event(*app, {TrayEventKind::Click, MouseButton::Right, ButtonState::Up});
    on_tray_icon_event(*app, {TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up});
    on_tray_icon_event(*app, {TrayEventKind::Enter, MouseButton::Left, ButtonState::Up});
    EXPECT_TRUE(main->calls.empty());

    on_tray_icon_event(*app, left_up);
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    main->calls.clear();
    on_tray_icon_event(*app, left_up);
    EXPECT_EQ(main->calls, (std::vector<std::string>{"hide"}));

    main->calls.clear();
    // If the window cannot tell whether it is visible, the click shows it, so the user is not left
    // without a window.
    main->visibility_fails = true;
    on_tray_icon_event(*app, left_up);
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(TrayTest, MenuItems) {
    auto main = std::make_shared<test::FakeWindow>();
    app->windows["main"] = main;
    on_tray_menu_event(app, "show");
    EXPECT_TRUE(main->visible);
    on_tray_menu_event(app, "unknown");
    // No exit code at all, which is different from the 0 that "quit" gives.
    EXPECT_FALSE(app->exit_code.has_value());
    on_tray_menu_event(app, "quit");
    EXPECT_EQ(app->exit_code, 0);
}
