#pragma once
// What each printer's receipt counter has shown, kept in fiscal_counters.json in the configuration
// folder: a field learned to count receipts over confirmed receipts stays known through restarts
// of the program, and the last value read tells at the next start whether the readings go on.
// A printer is named by its protocol and its port or address; a name says nothing of which printer
// stands behind it, which the readings themselves tell (another printer's counter does not go on
// from the last value on record).
#include <memory>
#include <string>

#include "fiscal/drivers/receipt_counter.h"
#include "host/app_handle.h"

namespace orlenta {

inline constexpr const char* FISCAL_COUNTERS_FILE = "fiscal_counters.json";

// The record of the printer named `printer_key`. A file that cannot be read knows nothing (every
// counter unknown), and is written anew.
std::shared_ptr<CounterRecord> counter_file_record(AppHandle& app, std::string printer_key);

}  // namespace orlenta
