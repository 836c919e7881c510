/*
 * Connects the user's update requests to the release check and the install gate. Both install
 * paths pass the User trigger; the thread version drops the returned status.
 */
#include "commands/update_commands.h"

#include <mutex>

#include "host/tray_status.h"
#include "update/install_gate.h"
#include "update/release_check.h"
#include "update/update_schedule.h"
#include "update/update_status.h"

namespace orlenta {

bool check_now_blocking(const AppHandlePtr& app) {
    // The lock stays held for the whole check, so a second request meanwhile returns false at
    // once.
    std::unique_lock lock(UPDATE_LOCK(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    (void)run_update_blocking(*app, UPDATE_REQUEST_LIMIT);  // its outcome is in the status
    return true;
}

Status restart_now_blocking(const AppHandlePtr& app) { return try_install_update(app, InstallTrigger::User); }

void update_restart_thread(AppHandlePtr app) { (void)try_install_update(app, InstallTrigger::User); }

void register_update_restart() { set_update_restart_thread(&update_restart_thread); }

}  // namespace orlenta
