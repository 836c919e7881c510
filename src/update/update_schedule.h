#pragma once
// The update schedule: a release check about every six hours and, at the allowed times, the
// install of what a check downloaded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fiscal/worker/fiscal_state.h"
#include "host/app_handle.h"
#include "update/install_rules.h"

namespace orlenta {

inline constexpr std::chrono::seconds SCHEDULE_WAKE{60};
inline constexpr std::chrono::seconds CHECK_INTERVAL{21600};
inline constexpr std::uint64_t CHECK_SPREAD_SECS = 1800;
inline constexpr std::chrono::seconds FIRST_CHECK_UNANSWERED{180};
inline constexpr std::chrono::seconds RETRY_AFTER_FAILED_INSTALL{3600};

struct UpdateSchedule {
    MonoTime next_check{};
    MonoTime install_after{};
};

struct ScheduleEnv {
    Clock* clock = &system_clock();
    // A number from the system's random source.
    std::function<std::uint64_t()> random;
    std::function<PrinterActivity()> activity;
    std::function<bool()> stable_channel;
    // One release check to its end; the caller holds UPDATE_LOCK.
    std::function<void()> run_check;
    std::function<std::optional<std::string>()> pending_version;
    std::function<Status(InstallTrigger)> try_install;
};

ScheduleEnv real_schedule_env(const AppHandlePtr& app);

// Six hours plus 0 to 30 minutes, drawn afresh each time.
std::chrono::steady_clock::duration check_interval(std::uint64_t random);

// The schedule as the loop starts: the first check soon when the start-up check was not
// answered, else after a whole interval.
UpdateSchedule start_update_schedule(const ScheduleEnv& env, bool startup_answered);

// One pass of the loop after its sleep: the check when it is due (skipped while another check
// or an install holds UPDATE_LOCK), then the install when one is pending and allowed.
void update_schedule_pass(UpdateSchedule& schedule, const ScheduleEnv& env);

// Never returns.
[[noreturn]] void update_scheduler_loop(const AppHandlePtr& app, bool startup_answered);
[[noreturn]] void update_scheduler_loop(UpdateSchedule schedule, const ScheduleEnv& env);

}  // namespace orlenta
