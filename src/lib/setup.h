#pragma once
#include <functional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

// A thread that the setup hook starts and that runs until the process ends.
struct LifelongThread {
    std::string what;
    std::function<void(AppHandlePtr)> body;
};

// The program's lifelong background threads, in start order: the heartbeat, then the background
// start-up (which starts the fiscal job service), then the pairing found in progress at start
// (which ends once that is settled).
std::vector<LifelongThread> lifelong_threads();

// Body of the pairing thread: the pairing in progress on file, if any, is asked about again until
// it is saved or over. A file that cannot be used is named on standard error.
void resume_pairing_at_start(AppHandle& app, Clock& clock);

// Body of the background start-up thread: the fiscal outbox back from its file, the start-up
// update check and install, then the fiscal threads, then the update schedule. Never returns.
void background_startup(AppHandlePtr app);

// The one-time start-up work, on the main thread when the event loop is ready. An error is
// fatal for the program. `threads` are the lifelong threads it starts.
Status setup_app(const AppHandlePtr& app, bool has_notification_area = true,
                 const std::vector<LifelongThread>& threads = lifelong_threads());

}  // namespace orlenta
