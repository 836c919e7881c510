#pragma once
// The one decision of what a pass does with a job the service lists, from the job's fate alone,
// carrying what the action needs: a print; the report to send (its body, and since when it has
// failed); the cut-off print to settle (with the reading before it, its field and its printer, which
// the printer's counter is compared with); the text to warn the staff with; or nothing while a
// process that runs is printing it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fiscal/worker/job_fate.h"

namespace orlenta {

// What a pass does with a job the service lists, from its fate alone.
enum class JobAction {
    Print,         // never begun, or refused before it could print
    Report,        // its outcome is sent (again) instead
    Warn,          // given up, or settled with its outcome lost: the staff must look
    AwaitCounter,  // cut off: the printer's counter, read when it is open, will tell
    SettleCutOff,  // cut off with nothing to tell: it may have printed
    Skip,          // a process that still runs (another copy, or this one) is printing it now
};

JobAction job_action(const std::optional<JobFate>& fate);

// A print that began and has no outcome, as the settling of it needs it.
struct CutOffPrint {
    std::string job_id;
    std::string attempt;
    std::string receipt_number;
    std::optional<std::string> counter_before;
    std::optional<std::string> counter_field;
    std::optional<std::string> printer_id;
};

CutOffPrint cut_off_print_of(const JobFate& fate);

struct JobDecision {
    JobAction action = JobAction::Print;
    // Report: the report as it is sent, and its first failure in the program's own time.
    nlohmann::ordered_json report_body;
    std::optional<std::int64_t> first_failure_run;
    // AwaitCounter, SettleCutOff: the print to settle.
    std::optional<CutOffPrint> cut_off;
    // Warn: what the staff is told.
    std::string warning;
};

// `receipt_number`: the listing's, for a job the record knows no number of.
JobDecision decide_listed_job(const std::optional<JobFate>& fate, const std::string& receipt_number);

}  // namespace orlenta
