#pragma once
// Warnings that ask the staff to look at the printer. Unlike the status message, which the next
// receipt replaces, each stays in the fiscal status until a person dismisses it on the settings
// page, also across restarts. A job's own warning (a print cut off, an end the printer did not
// confirm, a footer that still names another buyer) is part of the job's fate in the print
// journal and is read off it; the warnings of the files themselves (a damaged journal or outcome
// file) are kept in fiscal_warnings.json in the configuration folder, where earlier versions kept
// the jobs' warnings too: those are listed until dismissed.
#include <optional>
#include <string>

#include "fiscal/worker/fiscal_state.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_WARNINGS_FILE = "fiscal_warnings.json";
// The oldest go first beyond this: a list that long is read by nobody, and the file stays small.
inline constexpr std::size_t MAX_FISCAL_WARNINGS = 100;

// Adds the warning to the fiscal status (one "fiscal:status" event) and to the file. A warning
// with the same id replaces the earlier one in its place, so a fault found again is listed once.
void raise_fiscal_warning(AppHandle& app, const std::string& id, const std::optional<std::string>& receipt_number,
                          const std::string& text);

// Takes the warning off the list (one event) and off the file. An unknown id changes nothing.
Status dismiss_fiscal_warning(AppHandle& app, const std::string& id);

// Puts the warnings kept in the file back into the status, before anything raises a new one.
void restore_fiscal_warnings(AppHandle& app);

// Lists the warnings that stand in the print journal's fates as they are now (one event when they
// changed). A job's warning of the same id kept in the file by an earlier version gives way to it.
void show_journal_warnings(AppHandle& app);

// The job a job's warning id names, when its kind is the one on record.
std::optional<std::string> job_of_warning(const std::string& id);

}  // namespace orlenta
