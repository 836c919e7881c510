#include "lib/single_instance.h"

#include <algorithm>
#include <cerrno>

#include "lib/tray.h"
#include "util/file_io.h"
#include "util/instance_door.h"
#include "util/platform_dirs.h"

namespace orlenta {

namespace {

constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);

std::string lock_failure(const std::string& path, const std::string& cause) {
    return "Nie moge zablokowac pliku " + path + ": " + cause +
           ". Program nie uruchomi drukowania ani wysylki, dopoki tego nie naprawisz.";
}

std::string refusal_cause(int err) {
    if (err == EACCES || err == EPERM) return "brak uprawnien (" + os_error_text(err) + ")";
    if (err == EROFS) return "system plikow jest tylko do odczytu (" + os_error_text(err) + ")";
    return os_error_text(err);
}

}  // namespace

std::string instance_lock_failure_text(const InstanceLock& lock) {
    std::string cause;
    switch (lock.fault) {
        case InstanceLockFault::None:
        case InstanceLockFault::Busy:
            cause = "plik trzyma inny proces";
            break;
        case InstanceLockFault::FolderNotMade:
            cause = "nie moge utworzyc folderu " + lock.failed_folder.string() + " (" + refusal_cause(lock.error) + ")";
            break;
        case InstanceLockFault::Link:
            cause = "w jego miejscu jest dowiazanie (link), a nie zwykly plik";
            break;
        case InstanceLockFault::Directory:
            cause = "w jego miejscu jest folder, a nie zwykly plik";
            break;
        case InstanceLockFault::NotRegular:
            cause = "w jego miejscu nie ma zwyklego pliku";
            break;
        case InstanceLockFault::NotOwned:
            cause = "plik nalezy do innego uzytkownika";
            break;
        case InstanceLockFault::System:
            cause = refusal_cause(lock.error);
            break;
    }
    return lock_failure(lock.path.string(), cause);
}

InstanceClaim claim_single_instance(const std::filesystem::path& settings_dir, Clock& clock,
                                    std::chrono::milliseconds patience) {
    InstanceClaim claim;
    const MonoTime give_up = clock.now() + patience;
    KnockAnswer answer = KnockAnswer::NobodyThere;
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
        // look that ends in a moment.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(give_up - clock.now()),
                                   std::chrono::milliseconds(0));
        answer = knock_instance_door(lock.key, clock, left);
        if (answer != KnockAnswer::NobodyThere || clock.now() >= give_up) {
            claim.outcome = InstanceClaim::Outcome::Second;
            claim.text = "Integrator Orlenta juz dziala dla folderu ustawien " + settings_dir.string() +
                         (answer == KnockAnswer::Shown ? ": pokazano jego okno."
                                                       : " (plik " + lock.path.string() + " jest zablokowany).");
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
    return claim_single_instance(*dir, clock);
}

LifelongThread show_request_thread(int door) {
    return {"show-requests", [door](AppHandlePtr app) {
                serve_instance_door(door, [&app] { app->run_on_main([&app] { show_main_window(*app); }); });
            }};
}

}  // namespace orlenta
