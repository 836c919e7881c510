#pragma once
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "host/app_handle.h"
#include "update/install_rules.h"

namespace orlenta {

inline constexpr std::chrono::seconds STARTUP_ANSWER_WAIT{90};

// What the start-up part needs of the world; a test runs it without a release server.
struct StartupEnv {
    std::function<bool()> stable_channel;
    // An updater key is built in (the embedded configuration holds no placeholder).
    std::function<bool()> updater_configured;
    // Starts the start-up check on a thread of its own, which sends one value: whether the
    // release server answered. Fails when the thread cannot be started.
    std::function<Status(std::promise<bool>)> start_check;
    std::chrono::steady_clock::duration answer_wait = STARTUP_ANSWER_WAIT;
    std::function<std::optional<std::string>()> pending_version;
    std::function<Status(InstallTrigger)> try_install;
};

StartupEnv real_startup_env(const AppHandlePtr& app);

// The start-up part of the background thread: the channel into the status, then on the stable
// channel with a configured key the start-up check and the install of what it downloaded,
// unless that same version was already tried at start-up from this version. Answers whether the
// start-up check was answered.
bool startup_update(AppHandle& app, const StartupEnv& env);

}  // namespace orlenta
