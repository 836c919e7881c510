#include "lib/setup.h"

#include <cstdio>

#include "cloud/heartbeat.h"
#include "cloud/pairing.h"
#include "cloud/pending_pairing.h"
#include "cloud/stored.h"
#include "fiscal/push/push_channel.h"
#include "fiscal/worker/job_loop.h"
#include "host/app_context.h"
#include "lib/tray.h"
#include "update/startup_update.h"
#include "update/update_schedule.h"
#include "util/search_path.h"
#include "util/threads.h"

namespace orlenta {

std::vector<LifelongThread> lifelong_threads() {
    return {{"heartbeat", [](AppHandlePtr app) { heartbeat_loop(std::move(app)); }},
            {"background-startup", [](AppHandlePtr app) { background_startup(std::move(app)); }},
            {"pairing", [](AppHandlePtr app) { resume_pairing_at_start(*app, system_clock()); }}};
}

void resume_pairing_at_start(AppHandle& app, Clock& clock) {
    auto restored = restore_pending_pairing(app);
    if (!restored) {
        // Nobody asked for it: the start says so, the next pairing replaces the file.
        std::fprintf(stderr, "%s\n", restored.error().c_str());
        return;
    }
    if (*restored) resume_pending_pairing(app, **restored, clock);
}

void background_startup(AppHandlePtr app) {
    // What the record learns from here on outlives every end but a kill.
    finish_fiscal_work_at_end(app);
    // Outcomes of receipts printed by an earlier run come back first, so that the install gate
    // sees them waiting for the service.
    restore_fiscal_outbox_at_start(*app);

    // The start-up update check and install come first, so that no receipt can be in progress
    // while an installer runs.
    const bool answered = startup_update(*app, real_startup_env(app));

    // Then the fiscal job thread and the push-channel thread, each with its own copy of the
    // handle.
    start_fiscal_threads(app, spawn_detached);
    start_push_thread(app, spawn_detached);

    // Then the update schedule, for the life of the process.
    update_scheduler_loop(app, answered);
}

Status setup_app(const AppHandlePtr& app, bool has_notification_area, const std::vector<LifelongThread>& threads) {
    // 1. Make the shipped Firebird client findable for every later library load.
    if (auto res = app->resource_dir()) prepend_to_path(*res / "fbclient");
    if (auto exe = app->executable_path(); exe && exe->has_parent_path()) {
        prepend_to_path(exe->parent_path() / "fbclient");
        prepend_to_path(exe->parent_path());
    }

    // 2. and 3. The tray icon with its menu.
    auto menu = build_tray_menu(*app, std::nullopt);
    if (!menu) return fail(menu.error());
    const auto& icon = app->context().default_window_icon;
    if (!icon) return fail("the application has no default window icon");
    TrayConfig tray;
    tray.id = std::string(MAIN_TRAY_ID);
    tray.image = *icon;
    tray.tooltip = "Integrator Orlenta";
    tray.menu = std::move(*menu);
    tray.menu_on_left_click = false;
    if (auto st = app->create_tray(tray); !st) return fail(st.error());

    // 4. and 5. The first tray status; an unpaired computer shows its main window. Without a
    // notification area the window is the only way in, so it is shown in any case.
    const bool paired = load_stored(*app).connector_id.has_value();
    set_tray_status(*app, paired ? TrayStatus::Offline : TrayStatus::Unpaired, std::nullopt);
    if (!paired || !has_notification_area) show_main_window(*app);

    // 6. and 7. The lifelong threads in the order of the list, each with its own copy of the
    // handle; nobody waits for them.
    for (const auto& t : threads) {
        auto started = spawn_detached(2 * MIB, t.what, [body = t.body, handle = app] { body(handle); });
        if (!started) return fail("failed to spawn thread: " + started.error());
    }
    return {};
}

}  // namespace orlenta
