/*
 * Turns tray menu choices and icon clicks into actions on the main window or the program. Both
 * ways of showing the window end in show_main_window. An unknown item id does nothing, nor does an
 * icon click while there is no main window.
 */
#include "lib/tray.h"

#include "util/threads.h"

namespace orlenta {

void on_tray_menu_event(const AppHandlePtr& app, std::string_view item_id) {
    if (item_id == "show") {
        show_main_window(*app);
    } else if (item_id == "quit") {
        app->exit(0);
    } else if (item_id == "update-restart") {
        // Its own thread, so that the main thread's handler returns at once; nobody waits for it.
        if (auto body = update_restart_thread())
            (void)spawn_detached(2 * MIB, "update-restart", [app, body] { body(app); });
    }
}

void on_tray_icon_event(AppHandle& app, const TrayEvent& event) {
    if (event.kind != TrayEventKind::Click || event.button != MouseButton::Left || event.state != ButtonState::Up)
        return;
    Window* w = app.window_by_label(MAIN_WINDOW_LABEL);
    if (!w) return;
    // A failed visibility query counts as hidden, so the click then shows the window.
    auto visible = w->is_visible();
    if (visible && *visible) {
        (void)w->hide();
    } else {
        show_main_window(app);
    }
}

void show_main_window(AppHandle& app) {
    Window* w = app.window_by_label(MAIN_WINDOW_LABEL);
    if (!w) return;
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
}

}  // namespace orlenta
