#pragma once
// Every receipt this computer has begun to print, one line per step in fiscal_journal.ndjson in
// the configuration folder: begun, then printed, failed or uncertain. The line that a print has
// begun is synced before the receipt's first byte goes to the printer, and nothing ever takes it
// back, so a job is never printed twice by itself: not when the service lists it again after
// its result was taken, not after a crash, a power cut, a signal during a print or a damaged
// outbox file. A line cut off by a power cut is the last one and hides nothing before it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_JOURNAL_FILE = "fiscal_journal.ndjson";
// How long a job stays on record after its last step: the service may list a job again for a
// while after it was settled. A job is kept at least 30 days.
inline constexpr std::int64_t JOURNAL_KEEP_SECONDS = 35 * 86'400;

enum class PrintStep {
    Begun,      // its first byte may have gone to the printer
    Printed,    // the printer confirmed the receipt; `body` is the report of it
    Failed,     // refused before the receipt could be printed: it may be ordered again
    Uncertain,  // the closing command went out and no readable answer came: it may have printed
};

struct JournalEntry {
    std::string job_id;
    std::string receipt_number;
    PrintStep step = PrintStep::Begun;
    std::int64_t at_unix = 0;
    // The report sent for the job (printed or uncertain); null otherwise.
    nlohmann::ordered_json body;
};

// Puts on record that this job's receipt is about to be printed. A failure means it must not be.
Status journal_print_begun(AppHandle& app, const std::string& job_id, const std::string& receipt_number);

// Puts on record what became of the receipt whose print began.
Status journal_print_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                          PrintStep step, const nlohmann::ordered_json& body = nullptr);

// The last step on record for this job; nothing for a job never begun here (or forgotten after
// the time it is kept).
std::optional<JournalEntry> journal_entry(const std::string& job_id);

// Reads the journal once, if it has not been read yet. Nothing may be printed while this fails:
// which jobs were printed before would not be known. The text names the file and the cause.
Status print_journal_ready(AppHandle& app);

// Reads the journal at start and gives back the prints that had begun and have no step after
// them: the end of the program cut them off. Jobs whose last step is older than the time they are
// kept are dropped from the file.
Result<std::vector<JournalEntry>> restore_print_journal(AppHandle& app);

// Forgets what was read; for tests that start each case afresh.
void reset_print_journal();

}  // namespace orlenta
