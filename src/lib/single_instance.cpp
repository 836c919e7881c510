#include "lib/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "lib/tray.h"
#include "util/file_io.h"
#include "util/instance_door.h"
#include "util/platform_dirs.h"
#include "util/process_end.h"

namespace orlenta {

namespace {

constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);

std::string lock_failure(const std::string& path, const std::string& cause) {
    return "Nie moge zablokowac pliku " + path + ": " + cause +
           ". Program nie uruchomi drukowania ani wysylki, dopoki tego nie naprawisz.";
}

}  // namespace

std::string instance_lock_failure_text(const InstanceLock& lock) {
    return lock_failure(lock.path.string(), instance_lock_cause(lock));
}

InstanceClaim claim_single_instance(const std::filesystem::path& settings_dir, Clock& clock,
                                    std::chrono::milliseconds patience, const std::function<void(const std::string&)>& tell) {
    InstanceClaim claim;
    MonoTime give_up = clock.now() + patience;
    bool waiting_for_end = false;
    for (;;) {
        InstanceLock lock = try_instance_lock(settings_dir);
        if (lock.held()) {
            claim.outcome = InstanceClaim::Outcome::First;
            if (auto door = open_instance_door(lock.key)) claim.door = std::move(*door);
            else claim.text = "a second start cannot reach this copy: " + door.error();
            claim.lock = std::move(lock);
            return claim;
        }
        if (lock.fault != InstanceLockFault::Busy) {
            claim.outcome = InstanceClaim::Outcome::Refused;
            claim.text = instance_lock_failure_text(lock);
            return claim;
        }
        // A copy that takes the request is surely running; a lock without one may be a script's
        // look that ends in a moment. While an ending copy is waited for, the door is asked again
        // each time: the lock may have gone to another start meanwhile, which is then the copy
        // that runs, and the one this start hands its request to.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(give_up - clock.now()),
                                   std::chrono::milliseconds(0));
        const KnockAnswer answer = knock_instance_door(lock.key, clock, left);
        if (answer == KnockAnswer::Ending && !waiting_for_end) {
            // "Zakończ" was chosen a moment ago and the copy finishes its receipt: this start is
            // meant to run once it has gone, not to end in its shadow.
            tell("Integrator Orlenta konczy prace dla folderu ustawien " + settings_dir.string() +
                 " (dokancza drukowany paragon); czekam, az sie zakonczy, i uruchamiam go.");
            waiting_for_end = true;
            give_up = clock.now() + PROCESS_END_LIMIT;
        }
        if (answer == KnockAnswer::Shown ||
            (!waiting_for_end && (answer != KnockAnswer::NobodyThere || clock.now() >= give_up))) {
            claim.outcome = InstanceClaim::Outcome::Second;
            claim.text = "Integrator Orlenta juz dziala dla folderu ustawien " + settings_dir.string() +
                         (answer == KnockAnswer::Shown ? ": pokazano jego okno."
                                                       : " (plik " + lock.path.string() + " jest zablokowany).");
            return claim;
        }
        if (waiting_for_end && clock.now() >= give_up) {
            claim.outcome = InstanceClaim::Outcome::Second;
            claim.text = "Integrator Orlenta nadal konczy prace dla folderu ustawien " + settings_dir.string() +
                         "; nie uruchamiam drugiej kopii.";
            return claim;
        }
        clock.sleep(RETRY_PAUSE);
    }
}

InstanceClaim claim_settings_folder(std::string_view identifier, Clock& clock) {
    auto dir = user_config_dir(identifier);
    if (!dir) {
        InstanceClaim claim;
        claim.text = lock_failure(std::string(INSTANCE_LOCK_FILE),
                                  "nie wiadomo, gdzie jest folder ustawien (" + dir.error() + ")");
        return claim;
    }
    return claim_single_instance(*dir, clock, INSTANCE_LOCK_PATIENCE,
                                 [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
}

LifelongThread show_request_thread(int door) {
    return {"show-requests", [door](AppHandlePtr app) {
                serve_instance_door(
                    door, [&app] { app->run_on_main([&app] { show_main_window(*app); }); }, process_ending);
            }};
}

}  // namespace orlenta
