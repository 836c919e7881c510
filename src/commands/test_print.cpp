#include "commands/test_print.h"

#include <mutex>

#include "fiscal/worker/fiscal_state.h"

namespace orlenta {

Result<std::string> fiscal_test_print_task(AppHandle& app, const FiscalConfig& config, const PrinterOpening& io) {
    if (UPDATE_IN_PROGRESS().load()) return fail(UPDATE_IN_PROGRESS_TEXT);
    // A check never waits for a pass of the job loop, the network scan or the install gate.
    std::unique_lock printer(PRINTER_LOCK(), std::try_to_lock);
    if (!printer.owns_lock()) return fail(PRINTER_BUSY_TEXT);
    mark_print_activity(io.clock->now());
    auto opened = open_printer(app, config, false, io);
    if (!opened) return fail(opened.error());
    std::unique_ptr<FiscalPrinter> driver = std::move(*opened);
    if (!driver) return fail(CHOOSE_MODEL_TEXT);
    auto status = driver->status();
    const std::string trace = driver->trace();
    change_fiscal_status(app, [&](FiscalStatus& s) { s.last_trace = trace; });
    // The link closes before the lock goes, so the next user of the printer finds it free.
    driver.reset();
    printer.unlock();
    return status;
}

}  // namespace orlenta
