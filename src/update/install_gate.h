#pragma once
// The install gate: the only road by which a downloaded update gets installed.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "fiscal/worker/fiscal_state.h"
#include "host/app_handle.h"
#include "update/install_rules.h"
#include "update/update_status.h"

namespace orlenta {

inline constexpr std::chrono::seconds PRINTER_WAIT{180};
inline constexpr std::chrono::milliseconds PRINTER_WAIT_STEP{250};

// What the gate needs of the world, so that a test can run it with a fake clock and without
// ending the process.
struct GateEnv {
    Clock* clock = &system_clock();
    std::function<PrinterActivity()> activity;
    std::function<bool()> stable_channel;
    // Starts the installer of the download; on success the installer takes over.
    std::function<Status(const PendingUpdate&)> install;
    // Ends this process for the installer; does not return in the program.
    std::function<void()> end_process;
};

// The real clock, printer state, channel, installer and process end.
GateEnv real_gate_env(const AppHandlePtr& app);

// Installs the pending download when the rules allow it: waits for UPDATE_LOCK, makes the fiscal
// job service stand aside and takes PRINTER_LOCK (at most PRINTER_WAIT), starts the installer and
// ends the process. Returns only a refusal or a failure, whose text the status also shows; the
// download is then pending again, the printer free and UPDATE_IN_PROGRESS false.
Status try_install_update(const AppHandlePtr& app, InstallTrigger trigger);
Status try_install_update(AppHandle& app, InstallTrigger trigger, const GateEnv& env);

// Stores a taken download in PENDING_UPDATE again.
void put_back_pending_update(PendingUpdate download);

// Lets the fiscal job service print again: the flag falls before the lock is released.
void release_printer_for_update(std::unique_lock<std::mutex>& printer);

}  // namespace orlenta
