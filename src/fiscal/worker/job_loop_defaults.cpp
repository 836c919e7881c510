/*
 * Wires the job loop's two hooks to the real settings loader and printer opener.
 */
#include "fiscal/worker/job_loop.h"
#include "fiscal/worker/printer_connection.h"

namespace orlenta {

FiscalJobDeps default_fiscal_job_deps() {
    // Both clocks already point at system_clock() through their member initializers.
    FiscalJobDeps deps;
    deps.load_config = [](AppHandle& app) { return load_fiscal_config(app); };
    deps.open_printer = [](AppHandle& app, const FiscalConfig& config, bool follow_port) -> OpenedPrinter {
        return open_printer(app, config, follow_port);
    };
    return deps;
}

}  // namespace orlenta
