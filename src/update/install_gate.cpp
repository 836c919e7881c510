#include "update/install_gate.h"

#include <thread>
#include <unistd.h>

#include "fiscal/worker/job_results.h"
#include "update/installer.h"

namespace orlenta {

namespace {

// The refusal step: only the message changes, so a waiting update stays "ready".
Status refuse(AppHandle& app, std::string_view text) {
    change_update_status(app, [&](UpdateStatus& s) { s.message = std::string(text); });
    return fail(std::string(text));
}

std::optional<std::string_view> refusal_now(InstallTrigger trigger, const GateEnv& env) {
    const PrinterActivity activity = env.activity();
    const bool stable = env.stable_channel();
    return install_refusal(trigger, stable, env.clock->local_hour(), activity);
}

std::optional<PendingUpdate> take_pending_update() {
    Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
    if (lock.broken()) return std::nullopt;
    std::optional<PendingUpdate> taken = std::move(lock.state());
    lock.state().reset();
    return taken;
}

}  // namespace

void put_back_pending_update(PendingUpdate download) {
    Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
    lock.state() = std::move(download);
}

void release_printer_for_update(std::unique_lock<std::mutex>& printer) {
    UPDATE_IN_PROGRESS() = false;
    if (printer.owns_lock()) printer.unlock();
}

GateEnv real_gate_env(const AppHandlePtr& app) {
    GateEnv env;
    env.activity = [clock = env.clock] { return printer_activity(clock->now()); };
    env.stable_channel = [app] { return resolve_update_channel(*app) == UpdateChannel::Stable; };
    env.install = [](const PendingUpdate& download) {
        return start_installer(download, InstallerStart{std::nullopt, ::getpid()});
    };
    env.end_process = [app] {
        // The installer starts the new version once this process has ended; the event loop
        // ends it, and this thread waits for that.
        app->exit(0);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    return env;
}

Status try_install_update(const AppHandlePtr& app, InstallTrigger trigger) {
    return try_install_update(*app, trigger, real_gate_env(app));
}

Status try_install_update(AppHandle& app, InstallTrigger trigger, const GateEnv& env) {
    std::unique_lock update_lock(UPDATE_LOCK());

    if (auto refusal = refusal_now(trigger, env)) return refuse(app, *refusal);

    std::optional<PendingUpdate> download = take_pending_update();
    if (!download) return refuse(app, NOTHING_DOWNLOADED_TEXT);

    // Raised before the wait: the job loop then does no printing work in the passes that follow,
    // so the printer lock comes free after the pass under way.
    UPDATE_IN_PROGRESS() = true;
    const MonoTime deadline = env.clock->now() + PRINTER_WAIT;
    std::unique_lock printer(PRINTER_LOCK(), std::defer_lock);
    while (!printer.try_lock()) {
        if (env.clock->now() >= deadline) {
            UPDATE_IN_PROGRESS() = false;
            put_back_pending_update(std::move(*download));
            return refuse(app, PRINTER_STILL_BUSY_TEXT);
        }
        env.clock->sleep(PRINTER_WAIT_STEP);
    }

    // The printer may have printed while the gate waited.
    if (auto refusal = refusal_now(trigger, env)) {
        release_printer_for_update(printer);
        put_back_pending_update(std::move(*download));
        return refuse(app, *refusal);
    }

    const std::string version = download->release.version;
    set_status_installing(app, version);
    Status started = env.install(*download);
    if (started) {
        // Nothing is released: the process ends holding both locks, with the flag raised.
        env.end_process();
        return {};
    }
    release_printer_for_update(printer);
    put_back_pending_update(std::move(*download));
    set_status_install_failed(app, version, started.error());
    return fail(started.error());
}

}  // namespace orlenta
