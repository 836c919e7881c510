#include "update/startup_update.h"

#include "update/install_gate.h"
#include "update/release_check.h"
#include "update/update_platform.h"
#include "update/update_record.h"
#include "update/update_status.h"
#include "util/threads.h"

namespace orlenta {

StartupEnv real_startup_env(const AppHandlePtr& app) {
    StartupEnv env;
    env.stable_channel = [app] { return resolve_update_channel(*app) == UpdateChannel::Stable; };
    env.updater_configured = [] { return updater_key_configured(); };
    env.start_check = [app](std::promise<bool> sender) -> Status {
        auto shared = std::make_shared<std::promise<bool>>(std::move(sender));
        return spawn_detached(2 * MIB, "update-check", [app, shared] { update_check_thread(app, std::move(*shared)); });
    };
    env.pending_version = [] { return pending_update_version(); };
    env.try_install = [app](InstallTrigger trigger) { return try_install_update(app, trigger); };
    return env;
}

bool startup_update(AppHandle& app, const StartupEnv& env) {
    // Nothing but the channel changes; the status is sent and the tray item refreshed.
    change_update_status(app, [](UpdateStatus&) {});
    if (!env.stable_channel() || !env.updater_configured()) return false;

    bool answered = false;
    std::promise<bool> sender;
    std::future<bool> receiver = sender.get_future();
    if (env.start_check(std::move(sender))) {
        // The check thread is not waited for beyond this: a late value is dropped, a download
        // it completes still lands in PENDING_UPDATE.
        if (receiver.wait_for(env.answer_wait) == std::future_status::ready) {
            try {
                answered = receiver.get();
            } catch (const std::future_error&) {
                answered = false;  // the thread ended without sending
            }
        }
    }

    if (auto version = env.pending_version()) {
        const Persisted record = load_persisted(app);
        if (startup_attempt_differs(record.startup_attempt, *version)) {
            // Recorded first, so that a version whose install fails is not tried at every start.
            record_startup_attempt(app, *version, std::string(UPDATE_CURRENT_VERSION));
            (void)env.try_install(InstallTrigger::Startup);  // the status already shows a refusal
        }
    }
    return answered;
}

}  // namespace orlenta
