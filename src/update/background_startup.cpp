#include "update/background_startup.h"

#include "fiscal/push_channel.h"
#include "util/threads.h"

namespace orlenta {

void background_startup(AppHandlePtr app) {
    // The start-up update check and install come first, so that no receipt can be in progress
    // while an installer runs.

    // Then the fiscal job thread and the push-channel thread, each with its own copy of the
    // handle.
    (void)spawn_detached(2 * MIB, "fiscal-push", [handle = app] { fiscal_push_thread(handle); });

    // Then the update schedule, for the life of the process.
}

}  // namespace orlenta
