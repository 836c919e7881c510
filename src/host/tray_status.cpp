/*
 * Keeps the tray's icon and tooltip in step with the connection status and builds the tray's menu.
 * A status becomes a wanted tooltip and icon, which are compared with the process-wide cache under
 * its mutex; only differences go to the main thread, which updates the cache after touching the
 * tray. The thread body for the restart item is kept separately, in an atomic pointer.
 */
#include "host/tray_status.h"

#include <atomic>

#include "host/embedded_assets.h"
#include "util/png.h"
#include "util/text.h"

namespace orlenta {

TrayStatusCacheCell& TRAY_STATUS_CACHE() {
    // Allocated once and never deleted, so the mutex stays valid for threads still running during
    // static destruction.
    static auto* cell = new TrayStatusCacheCell();
    return *cell;
}

std::string tray_tooltip(TrayStatus status, const std::optional<std::string>& organisation) {
    switch (status) {
        case TrayStatus::Unpaired: return "Integrator Orlenta: niesparowany";
        case TrayStatus::Offline: return "Integrator Orlenta: bez łączności";
        case TrayStatus::Connected:
            // A name of nothing but whitespace counts as no name; otherwise it is shown untrimmed.
            if (organisation && !trim_unicode(*organisation).empty())
                return "Integrator Orlenta: połączono z " + *organisation;
            return "Integrator Orlenta: połączono";
    }
    return "Integrator Orlenta";
}

std::string_view tray_icon_name(TrayIcon icon) {
    switch (icon) {
        case TrayIcon::Connected: return "tray-connected.png";
        case TrayIcon::NotConnected: return "tray-not-connected.png";
        case TrayIcon::None: break;
    }
    return {};
}

void set_tray_status(AppHandle& app, TrayStatus status, const std::optional<std::string>& organisation) {
    const std::string tooltip = tray_tooltip(status, organisation);
    // Unpaired and Offline share one icon, so a change between them alters the tooltip alone.
    const TrayIcon icon = status == TrayStatus::Connected ? TrayIcon::Connected : TrayIcon::NotConnected;

    auto& cache = TRAY_STATUS_CACHE();
    std::lock_guard lock(cache.mutex);
    // The cache starts with icon None and no tooltip, so the first call finds both changed.
    const bool icon_changes = cache.value.shown_icon != icon;
    const bool text_changes = !cache.value.shown_tooltip || *cache.value.shown_tooltip != tooltip;
    if (!icon_changes && !text_changes) return;

    // The lock stays held while the main thread does the work, so concurrent callers are
    // applied one after another and the cache describes the last applied request.
    app.run_on_main([&] {
        Tray* tray = app.tray_by_id(MAIN_TRAY_ID);
        // Without a tray the cache stays as it was, so the next call tries again.
        if (!tray) return;
        if (icon_changes) {
            if (auto img = decode_png(embedded_file(tray_icon_name(icon)))) (void)tray->set_image(*img);
            cache.value.shown_icon = icon;
        }
        if (text_changes) {
            (void)tray->set_tooltip(tooltip);
            cache.value.shown_tooltip = tooltip;
        }
    });
}

Result<TrayMenu> build_tray_menu(AppHandle&, const std::optional<std::string>& ready_version) {
    TrayMenu menu;
    menu.items.push_back({"show", "Pokaż", true});
    if (ready_version)
        menu.items.push_back({"update-restart", "Uruchom ponownie, żeby zaktualizować (" + *ready_version + ")", true});
    menu.items.push_back({"quit", "Zakończ", true});
    return menu;
}

// Null until set_update_restart_thread runs, so a caller must test the result before calling it.
static std::atomic<UpdateRestartThread> UPDATE_RESTART_THREAD{nullptr};

void set_update_restart_thread(UpdateRestartThread body) { UPDATE_RESTART_THREAD = body; }

UpdateRestartThread update_restart_thread() { return UPDATE_RESTART_THREAD.load(); }

}  // namespace orlenta
