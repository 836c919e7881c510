/*
 * Reads the fiscal settings from a page command, loads them as JSON, or saves them and answers
 * with the same settings.
 */
#include "commands/fiscal_settings.h"

#include "fiscal/worker/fiscal_state.h"

namespace orlenta {

Result<FiscalConfig> fiscal_config_arg(const Invocation& inv) { return read_arg(inv, "config", read_fiscal_config); }

nlohmann::ordered_json fiscal_config_get(AppHandle& app) { return fiscal_config_json(load_fiscal_config(app)); }

Result<nlohmann::ordered_json> fiscal_config_set(AppHandle& app, const FiscalConfig& c) {
    if (auto saved = save_fiscal_config(app, c); !saved) return fail(saved.error());
    // A failed save returns earlier, so the loop wakes only for stored settings.
    wake_job_loop();
    return fiscal_config_json(c);
}

}  // namespace orlenta
