#pragma once
// The settings page's commands for the fiscal printer's settings.
#include <nlohmann/json_fwd.hpp>

#include "fiscal/worker/fiscal_config.h"
#include "host/app_handle.h"
#include "host/invocation.h"
#include "util/result.h"

namespace orlenta {

// The command argument `config`, or the shell's argument error.
Result<FiscalConfig> fiscal_config_arg(const Invocation& inv);

// The page commands of the settings.
nlohmann::ordered_json fiscal_config_get(AppHandle& app);
Result<nlohmann::ordered_json> fiscal_config_set(AppHandle& app, const FiscalConfig& c);

}  // namespace orlenta
