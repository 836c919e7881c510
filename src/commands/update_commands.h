#pragma once
// The work behind the settings page's "Sprawdź teraz" and "Uruchom ponownie teraz" and the tray
// item that installs a downloaded update.
#include <string_view>

#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr std::string_view CHECK_ALREADY_RUNNING = "Sprawdzanie już trwa.";

// Runs one release check to its end when no check or install holds UPDATE_LOCK; answers whether
// it ran.
bool check_now_blocking(const AppHandlePtr& app);

// The install gate for the user; returns only a refusal or a failure.
Status restart_now_blocking(const AppHandlePtr& app);

// Body of the thread that the tray item "update-restart" starts; the user learns a refusal from
// the status.
void update_restart_thread(AppHandlePtr app);

// Makes the tray item "update-restart" run update_restart_thread.
void register_update_restart();

}  // namespace orlenta
