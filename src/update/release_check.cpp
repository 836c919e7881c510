#include "update/release_check.h"

#include <mutex>

#include "update/update_platform.h"

namespace orlenta {

bool check_for_update(AppHandle& app, std::chrono::milliseconds) {
    if (!updater_key_configured()) {
        set_status_disabled(app);
        return false;
    }
    set_status_checking(app);
    set_status_prepare_failed(app, "the release check is not built in");
    return false;
}

bool run_update_blocking(AppHandle& app, std::chrono::milliseconds request_limit) {
    return check_for_update(app, request_limit);
}

void update_check_thread(AppHandlePtr app, std::promise<bool> answered) {
    std::lock_guard lock(UPDATE_LOCK());
    const bool value = run_update_blocking(*app, UPDATE_REQUEST_LIMIT);
    try {
        answered.set_value(value);
    } catch (const std::future_error&) {
    }
}

}  // namespace orlenta
