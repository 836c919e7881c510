/*
 * Runs the context builder on a thread it waits for and turns each way that can end, no thread, an
 * exception or a finished context, into one Result.
 */
#include "lib/startup.h"

#include "util/threads.h"

namespace orlenta {

Result<AppContext> build_context_on_own_thread(const AssetTable& assets, const ContextBuilder& builder) {
    std::optional<AppContext> ctx;
    bool failed = false;
    auto started = run_joined(CONTEXT_THREAD_STACK, "app-context", [&] {
        try {
            ctx = builder(assets);
        } catch (...) {
            failed = true;
        }
    });
    if (!started) return fail("unable to create thread with 8MiB stack: " + started.error());
    if (failed || !ctx) return fail(std::string(CONTEXT_FAILED_LINE));
    return std::move(*ctx);
}

}  // namespace orlenta
