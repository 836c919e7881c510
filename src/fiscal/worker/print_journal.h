#pragma once
// The one record of what became of every print job on this computer: fiscal_journal.ndjson in
// the configuration folder, one line per step of a job (its print begun, the outcome, a report of
// it that failed, its delivery to the service or its being given up). A job's fate is what its
// lines add up to, and it is the only state of a job the program keeps: what waits for the
// service, what was given up and what must not print are read off the fates, never kept beside
// them.
//
// Every line is appended and synced before the step goes ahead; the line that a print has begun
// before the receipt's first byte goes to the printer, and nothing takes a line back, so a job is
// never printed twice by itself: not when the service lists it again after its result was taken,
// not after a crash, a power cut or a signal during a print. Only an append cut off by a crash is
// cut away (the start of one line after the last whole one); any other damage, and the file
// truncated, removed or replaced while the program runs, stops the printing until a person has
// looked at the printer and says so on the settings page. Two processes on one settings folder (a
// copy started after the program's lock file was replaced) change the record only under a lock of
// the file, after reading what the other wrote.
//
// Ages (how long a report has waited, how long a settled job stays on record) count the program's
// own time: seconds that passed while it ran, summed across runs, on a clock that does not jump.
// A wall-clock date is kept with each line only as a date.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "util/clock.h"
#include "util/process_identity.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_JOURNAL_FILE = "fiscal_journal.ndjson";
// The program's own time as last saved, so that runs add up.
inline constexpr const char* FISCAL_TIME_FILE = "fiscal_time.json";
// How long a delivered job stays on record after its last step, in the program's own time: the
// service may list a job again for a while after it took its result.
inline constexpr std::int64_t JOURNAL_KEEP_SECONDS = 35 * 86'400;
// The warning that stands while the file is damaged; dismissing it starts a fresh record.
inline constexpr const char* JOURNAL_DAMAGED_WARNING = "journal-damaged";

enum class PrintStep {
    Begun,        // its first byte may have gone to the printer
    Printed,      // the printer confirmed the receipt; the line holds the report of it
    Failed,       // refused before the receipt could print: it may be ordered again
    Uncertain,    // the end went out and no readable answer came (or the print was cut off)
    Undelivered,  // a report of the outcome that the service did not take
    Delivered,    // the service took the report
    GivenUp,      // the report was given up: the service refused it, or a day went by
};

// One line of the file.
struct JournalLine {
    std::string job_id;
    std::string receipt_number;
    PrintStep step = PrintStep::Begun;
    std::int64_t at = 0;  // wall-clock seconds: a date to show, never an age
    // The report of a printed or uncertain receipt, or of a failure; null otherwise.
    nlohmann::ordered_json body;
    // Begun: the printer's last receipt number read just before, when the driver reads one.
    std::optional<std::string> counter_before;
    // The program's own time of the step; lines of earlier versions have none.
    std::optional<std::int64_t> run_time;
    // Begun: the process that prints.
    std::optional<ProcessIdentity> by;
    // Begun: the field the counter was read from, and what tells the printer apart where it says so.
    std::optional<std::string> counter_field;
    std::optional<std::string> printer_id;
};

// What the lines of one job add up to. Times named `run` are the program's own time.
struct JobFate {
    std::string job_id;
    std::string receipt_number;
    std::optional<std::int64_t> begun_at;  // wall clock, of the last print begun
    std::optional<ProcessIdentity> begun_by;
    std::optional<std::string> counter_before;
    std::optional<PrintStep> outcome;  // Printed, Failed or Uncertain, of the last print begun
    std::int64_t outcome_at = 0;
    nlohmann::ordered_json body;
    std::optional<std::int64_t> first_failure_run;  // of this outcome's report
    std::int64_t queued_run = 0;                    // when its report last went to the back of the queue
    std::uint64_t queued_seq = 0;                   // and in what order, within this process's reading
    std::optional<PrintStep> settled;               // Delivered or GivenUp
    std::int64_t settled_at = 0;
    std::int64_t last_run = 0;
    // Some line said the job printed, may have printed, or had a report: it never prints again.
    bool reported = false;
    std::optional<std::string> counter_field;
    std::optional<std::string> printer_id;

    // A print began and no outcome followed (yet).
    bool unfinished() const { return begun_at && !outcome; }
    // The unfinished print of a process that still runs, other than this one: it is printing now.
    bool printing_elsewhere() const;
    // A print began and no outcome followed, and nothing is printing it any more.
    bool cut_off() const { return unfinished() && !printing_elsewhere(); }
    // Never begun, or refused before it could print, and never reported.
    bool may_print() const;
    // The outcome has a report to send (printed, or one that may have printed).
    bool has_report() const { return outcome == PrintStep::Printed || outcome == PrintStep::Uncertain; }
    // What to report: the body on record, or what the step itself says when the body was lost.
    nlohmann::ordered_json report_body() const;
    // The report waits for the service: a printed receipt's until it is settled; one that may have
    // printed only until its first report, after which the service lists it again.
    bool in_outbox() const;
};

// What a pass does with a job the service lists, from its fate alone.
enum class JobAction {
    Print,         // never begun, or refused before it could print
    Report,        // its outcome is sent (again) instead
    Warn,          // given up, or settled with its outcome lost: the staff must look
    AwaitCounter,  // cut off: the printer's counter, read when it is open, will tell
    SettleCutOff,  // cut off with nothing to tell: it may have printed
    Skip,          // another copy of the program is printing it now
};

// `printing_elsewhere`: the fate's unfinished print belongs to another process that still runs.
JobAction job_action(const std::optional<JobFate>& fate, bool printing_elsewhere);
// The same, with the process looked up.
JobAction job_action(const std::optional<JobFate>& fate);

// Loads the file once, catches up with what another process appended, and writes the steps a
// failed write left in memory. Nothing may be printed while this fails: which jobs were printed
// before would not be known. The text names the file and the cause.
Status print_journal_ready(AppHandle& app);

// The text of the damage found in the file, while it stands.
std::optional<std::string> journal_damage();

// The one way the record changes: under the file's lock, after reading it afresh, `decide` sees
// the job's fate as it is now and answers the line to append, or none. A line other than Begun
// counts in memory even when its write fails, and is written before anything else is; until then
// print_journal_ready fails. When the file cannot be read, `decide` sees what memory holds. The
// answer is the job's fate afterwards, and whether a line was decided.
struct JournalChange {
    std::optional<JobFate> fate;
    bool appended = false;
};
using JournalDecision = std::function<std::optional<JournalLine>(const std::optional<JobFate>&)>;
Result<JournalChange> journal_change(AppHandle& app, const std::string& job_id, const JournalDecision& decide);

// A line of `step` for the job, with the times now (the process too, for a Begun step).
JournalLine journal_line(const std::string& job_id, const std::string& receipt_number, PrintStep step,
                         const nlohmann::ordered_json& body = nullptr);

enum class PrintClaim {
    Claimed,       // the print is on record as begun: it may go to the printer now
    OnRecord,      // the record (perhaps another process's line) says the job must not be printed
    Unrecordable,  // the job's own line is too long for the record: it cannot be printed
};

// Decides, under the file's lock and after reading it afresh, whether this job may be printed,
// and if so puts on record that its print begins. A failure means it must not be.
Result<PrintClaim> journal_claim_print(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                       const std::optional<std::string>& counter_before = std::nullopt,
                                       const std::optional<std::string>& counter_field = std::nullopt,
                                       const std::optional<std::string>& printer_id = std::nullopt);

// Puts a step on record with the times now when the fate still allows it: an outcome only for a
// print begun and not ended, and one settling a report only while the report waits; a Begun
// step only through the claim. Answers whether the step is on record now.
Result<bool> journal_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number, PrintStep step,
                          const nlohmann::ordered_json& body = nullptr);

// Appends a line made elsewhere (its own time, a Begun step too): what an older program left in
// its files.
Status journal_append(AppHandle& app, const JournalLine& line);

std::optional<JobFate> journal_fate(const std::string& job_id);

// The prints that began and have no outcome, and that nothing prints any more, oldest first.
std::vector<JobFate> journal_cut_off();

// The reports waiting for the service, oldest in the queue first.
std::vector<JobFate> journal_waiting_reports();

// Whether any report waits for the service.
bool journal_reports_waiting();

// The program's own time now, in seconds.
std::int64_t journal_run_time();

// The monotonic time point of a moment of the program's own time.
MonoTime mono_time_of_run(std::int64_t run_time);

// Saves the program's own time, at most once a minute, so that the next run goes on from it.
void keep_program_time(AppHandle& app);

// What a person's dismissal of the damage warning does: the damaged file is copied aside under a
// name of its own, and a fresh record takes its place with every job's story that could be read
// from it, and what this process knew beside it.
Status start_fresh_journal(AppHandle& app);

// Forgets what was read; for tests that start each case afresh.
void reset_print_journal();

// What a print cut off by the end of the program is reported and shown as.
std::string interrupted_print_text(const std::string& receipt_number);

// What a job whose record line cannot be written is refused with.
std::string unrecordable_job_text(const std::string& receipt_number);

}  // namespace orlenta
