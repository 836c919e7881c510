#pragma once
// The one record of what became of every print job on this computer: fiscal_journal.ndjson in
// the configuration folder, one line per step of a job (its print begun, the outcome, the first
// report of it that failed, its delivery to the service or its being given up). The undelivered
// outcomes and the given-up results that the job loop works with are read from it, so no two
// files can tell two stories of one job.
//
// Every line is appended and synced before the step goes ahead; the line that a print has begun
// before the receipt's first byte goes to the printer, and nothing takes a line back, so a job is
// never printed twice by itself: not when the service lists it again after its result was taken,
// not after a crash, a power cut or a signal during a print. Only an append cut off by a crash is
// cut away (the start of one line after the last whole one); any other damage stops the printing
// until a person has looked at the printer and says so on the settings page. Two processes on one
// settings folder (a copy started after the program's lock file was replaced) append under a lock
// of the file and read what the other wrote before either decides to print a job.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_JOURNAL_FILE = "fiscal_journal.ndjson";
// How long a job stays on record after its last step, counted back from the newest step in the
// file (so a clock that jumps forward cannot drop a job): the service may list a job again for a
// while after it was settled. A job is kept at least 30 days.
inline constexpr std::int64_t JOURNAL_KEEP_SECONDS = 35 * 86'400;
// The warning that stands while the file is damaged; dismissing it starts a fresh record.
inline constexpr const char* JOURNAL_DAMAGED_WARNING = "journal-damaged";

enum class PrintStep {
    Begun,        // its first byte may have gone to the printer
    Printed,      // the printer confirmed the receipt; the line holds the report of it
    Failed,       // refused before the receipt could print: it may be ordered again
    Uncertain,    // the end went out and no readable answer came (or the print was cut off)
    Undelivered,  // the first report of the outcome that the service did not take
    Delivered,    // the service took the report
    GivenUp,      // the report was given up: the service refused it, or a day went by
};

// One line of the file.
struct JournalLine {
    std::string job_id;
    std::string receipt_number;
    PrintStep step = PrintStep::Begun;
    std::int64_t at = 0;  // wall-clock seconds
    // The report of a printed or uncertain receipt; null otherwise.
    nlohmann::ordered_json body;
    // Begun: the printer's last receipt number read just before, when the driver reads one.
    std::optional<std::string> counter_before;
};

// What the lines of one job add up to.
struct JobFate {
    std::string job_id;
    std::string receipt_number;
    std::optional<std::int64_t> begun_at;  // of the last print begun
    std::optional<std::string> counter_before;
    std::optional<PrintStep> outcome;  // Printed, Failed or Uncertain, of the last print begun
    std::int64_t outcome_at = 0;
    nlohmann::ordered_json body;
    std::optional<std::int64_t> first_failure_at;  // of this outcome's report
    std::optional<PrintStep> settled;              // Delivered or GivenUp
    std::int64_t settled_at = 0;
    std::int64_t last_at = 0;

    // A print began and no outcome followed: the end of the program cut it off.
    bool cut_off() const { return begun_at && !outcome; }
    // Never begun here, or refused before it could print.
    bool may_print() const;
    // The outcome has a report to send (printed, or one that may have printed).
    bool has_report() const { return outcome == PrintStep::Printed || outcome == PrintStep::Uncertain; }
    // What to report: the body on record, or what the step itself says when the body was lost.
    nlohmann::ordered_json report_body() const;
    // The report waits in the outbox: a printed receipt's until it is settled; one that may have
    // printed only until its first report, after which the service lists it again.
    bool in_outbox() const;
};

// Loads the file once, catches up with what another process appended, and writes the steps a
// failed write left in memory. Nothing may be printed while this fails: which jobs were printed
// before would not be known. The text names the file and the cause.
Status print_journal_ready(AppHandle& app);

// The text of the damage found in the file, while it stands.
std::optional<std::string> journal_damage();

enum class PrintClaim {
    Claimed,   // the print is on record as begun: it may go to the printer now
    OnRecord,  // the record (perhaps another process's line) says the job must not be printed
};

// Decides, under the file's lock and after reading it afresh, whether this job may be printed,
// and if so puts on record that its print begins. A failure means it must not be.
Result<PrintClaim> journal_claim_print(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                       const std::optional<std::string>& counter_before = std::nullopt);

// Puts a step on record with the time now (Begun only through the claim). The step counts in
// memory even when the write fails, and is written before anything else is; until then
// print_journal_ready fails.
Status journal_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number, PrintStep step,
                    const nlohmann::ordered_json& body = nullptr);

// The same for a line made elsewhere (its own time, a Begun step too): what an older program
// left in its files.
Status journal_append(AppHandle& app, const JournalLine& line);

std::optional<JobFate> journal_fate(const std::string& job_id);

// The prints that began and have no outcome, oldest first.
std::vector<JobFate> journal_cut_off();

// What a person's dismissal of the damage warning does: the damaged file is copied aside under a
// name of its own, and a fresh record takes its place with every line of it that could be read.
Status start_fresh_journal(AppHandle& app);

// Forgets what was read; for tests that start each case afresh.
void reset_print_journal();

// What a print cut off by the end of the program is reported and shown as.
std::string interrupted_print_text(const std::string& receipt_number);

// The monotonic time point of a wall-clock second, for ages carried over a restart.
MonoTime mono_time_of_unix(std::int64_t unix_seconds);

}  // namespace orlenta
