#pragma once
// One release check (stand-in until the real check is merged: it reports the check as not
// prepared and downloads nothing).
#include <chrono>
#include <future>

#include "host/app_handle.h"
#include "update/update_status.h"

namespace orlenta {

inline constexpr std::chrono::seconds UPDATE_REQUEST_LIMIT{600};

bool check_for_update(AppHandle& app, std::chrono::milliseconds request_limit);
bool run_update_blocking(AppHandle& app, std::chrono::milliseconds request_limit);
void update_check_thread(AppHandlePtr app, std::promise<bool> answered);

}  // namespace orlenta
