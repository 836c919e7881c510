/*
 * Decides what a close request does to a window and opens the settings window on demand. A close
 * of the main window becomes a hide, while the settings window really closes and open_settings
 * builds it anew.
 */
#include "lib/windows.h"

#include "lib/tray.h"

namespace orlenta {

bool on_window_event(AppHandle& app, std::string_view label, WindowEventKind kind) {
    if (kind != WindowEventKind::CloseRequested || label != MAIN_WINDOW_LABEL) return false;
    if (Window* w = app.window_by_label(label)) (void)w->hide();
    return true;
}

WindowConfig settings_window_config() {
    WindowConfig c;
    c.label = std::string(SETTINGS_WINDOW_LABEL);
    c.page = "settings.html";
    c.title = "Ustawienia: Integrator Orlenta";
    c.width = 760;
    c.height = 560;
    c.min_width = 640;
    c.min_height = 460;
    c.resizable = true;
    c.visible = true;
    return c;
}

Status open_settings(AppHandle& app) {
    Status result;
    app.run_on_main([&] {
        // An open settings window is reused, because build_window refuses a label already in use.
        if (Window* w = app.window_by_label(SETTINGS_WINDOW_LABEL)) {
            (void)w->show();
            (void)w->unminimize();
            (void)w->set_focus();
            return;
        }
        if (auto st = app.build_window(settings_window_config()); !st)
            result = fail("Nie moge otworzyc ustawien: " + st.error());
    });
    return result;
}

}  // namespace orlenta
