#include "fiscal/job_loop.h"

namespace orlenta {

FiscalJobDeps default_fiscal_job_deps() {
    FiscalJobDeps deps;
    // Until the settings file and the printer connection exist, printing stays switched off.
    deps.load_config = [](AppHandle&) { return default_fiscal_config(); };
    deps.open_printer = [](AppHandle&, const FiscalConfig& config, bool) -> OpenedPrinter {
        return fail("Nieznany model drukarki: " + config.model);
    };
    deps.report_sleep = real_report_sleep;
    return deps;
}

}  // namespace orlenta
