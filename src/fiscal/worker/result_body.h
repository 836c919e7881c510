#pragma once
// What a job's report says, and what its warning says: built from the printer's outcome alone, so
// the fold of a job's story can tell its report without anything that sends it.
#include <nlohmann/json.hpp>
#include <string>

#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/worker/journal_line.h"
#include "util/result.h"

namespace orlenta {

// What print_receipt gave: the printed receipt, or the driver's message.
using JobOutcome = Result<PrintedReceipt>;

// {"fiscalNumber": number or null, "outcome": "printed"} or {"error": the first 500
// characters of the message, "outcome": "failed"}; keys in byte order.
nlohmann::ordered_json job_result_body(const JobOutcome& outcome);

// A job's warning as the journal keeps it: its text bounded as a report's error is.
JobWarning job_warning(const char* kind, const std::string& text);

}  // namespace orlenta
