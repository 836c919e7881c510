#pragma once
// The printer check of the settings page: opens the printer of the form's settings as the job
// loop would, asks it for its status and shows the exchange, printing and saving nothing.
#include <string>

#include "fiscal/worker/fiscal_config.h"
#include "fiscal/worker/printer_connection.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* PRINTER_BUSY_TEXT = "Drukarka zajęta, spróbuj za chwilę.";
inline constexpr const char* CHOOSE_MODEL_TEXT = "Wybierz model drukarki.";

// The blocking work of `fiscal_test_print`: the printer's status text, or why there is none.
// Never waits for the printer lock.
Result<std::string> fiscal_test_print_task(AppHandle& app, const FiscalConfig& config,
                                           const PrinterOpening& io = system_printer_opening());

}  // namespace orlenta
