#pragma once
#include "host/app_handle.h"

namespace orlenta {

// Body of the background start-up thread, started once by the setup hook: the start-up update
// check and install, then the fiscal threads, then the update schedule.
void background_startup(AppHandlePtr app);

}  // namespace orlenta
