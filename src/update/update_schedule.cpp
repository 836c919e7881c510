/*
 * Runs release checks and installs on a timer from one endless loop. The loop builds its
 * environment and starting schedule, then sleeps a minute and makes one pass, over and over. A
 * pass reaches the clock, random numbers, checks and installs through ScheduleEnv, and what it
 * remembers between wakes is the two times in UpdateSchedule. The check comes before the install,
 * so a download it leaves waiting can be installed in the same pass.
 */
#include "update/update_schedule.h"

#include <mutex>

#include "fiscal/worker/job_results.h"
#include "update/install_gate.h"
#include "update/release_check.h"
#include "update/update_status.h"
#include "util/random.h"

namespace orlenta {

std::chrono::steady_clock::duration check_interval(std::uint64_t random) {
    // The remainder runs from 0 to 1800: a random value of 3601 gives 1800, so the next check is
    // 23400 seconds away.
    return CHECK_INTERVAL + std::chrono::seconds(random % (CHECK_SPREAD_SECS + 1));
}

ScheduleEnv real_schedule_env(const AppHandlePtr& app) {
    ScheduleEnv env;
    env.random = [] { return random_u64(); };
    env.activity = [clock = env.clock] { return printer_activity(clock->now()); };
    env.stable_channel = [app] { return resolve_update_channel(*app) == UpdateChannel::Stable; };
    env.run_check = [app] { (void)run_update_blocking(*app, UPDATE_REQUEST_LIMIT); };
    env.pending_version = [] { return pending_update_version(); };
    env.try_install = [app](InstallTrigger trigger) { return try_install_update(app, trigger); };
    return env;
}

UpdateSchedule start_update_schedule(const ScheduleEnv& env, bool startup_answered) {
    const MonoTime start = env.clock->now();
    UpdateSchedule s;
    s.next_check = startup_answered ? start + check_interval(env.random()) : start + FIRST_CHECK_UNANSWERED;
    s.install_after = start;
    return s;
}

void update_schedule_pass(UpdateSchedule& s, const ScheduleEnv& env) {
    if (env.clock->now() >= s.next_check) {
        // Only tried: a check or an install under way keeps it; the next wake tries again.
        std::unique_lock lock(UPDATE_LOCK(), std::try_to_lock);
        if (lock.owns_lock()) {
            env.run_check();
            // Counted from the end of the check, so a long download does not eat into the pause.
            s.next_check = env.clock->now() + check_interval(env.random());
        }
    }
    if (!env.pending_version()) return;
    if (env.clock->now() < s.install_after) return;
    // No waiting time when the moment is wrong: the conditions are tried again a minute later.
    if (install_refusal(InstallTrigger::Scheduled, env.stable_channel(), env.clock->local_hour(), env.activity())) return;
    // Only a failed attempt sets this hour of waiting; without it the pass would try again at
    // every wake.
    if (!env.try_install(InstallTrigger::Scheduled)) s.install_after = env.clock->now() + RETRY_AFTER_FAILED_INSTALL;
}

void update_scheduler_loop(UpdateSchedule schedule, const ScheduleEnv& env) {
    for (;;) {
        env.clock->sleep(SCHEDULE_WAKE);
        update_schedule_pass(schedule, env);
    }
}

void update_scheduler_loop(const AppHandlePtr& app, bool startup_answered) {
    const ScheduleEnv env = real_schedule_env(app);
    update_scheduler_loop(start_update_schedule(env, startup_answered), env);
}

}  // namespace orlenta
