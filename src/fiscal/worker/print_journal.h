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
// truncated, removed or replaced while the program runs or between two runs (the note beside it
// tells), stops the printing, at this start and every later one, until a person has looked at
// the printer and says so on the settings page. Two processes on one settings folder (a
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

#include "fiscal/drivers/receipt_counter.h"
#include "fiscal/worker/job_fate.h"
#include "fiscal/worker/journal_line.h"
#include "fiscal/worker/journal_note.h"
#include "fiscal/worker/program_clock.h"
#include "host/app_handle.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_JOURNAL_FILE = "fiscal_journal.ndjson";
// How long a delivered job stays on record after its last step, in the program's own time: the
// service may list a job again for a while after it took its result.
inline constexpr std::int64_t JOURNAL_KEEP_SECONDS = 35 * 86'400;
// The warning that stands while the file is damaged; dismissing it starts a fresh record.
inline constexpr const char* JOURNAL_DAMAGED_WARNING = "journal-damaged";

// Loads the file once (checking it against the note), catches up with what another process
// appended, and writes the steps a failed write left in memory. Nothing may be printed while this
// fails: which jobs were printed before would not be known. The text names the file and the cause.
Status print_journal_ready(AppHandle& app);

// The last step of a copy that ends normally (the tray's end, a signal, a logout, the self-update),
// taken after its last receipt and before it lets go of its locks, so that only a kill takes away
// what this copy alone knew: steps held in memory are written (on a full disk into the room kept
// for the note of a damage), a damage found now goes on record, and while a damage stands what
// this copy knows goes into the file of what runs knew.
void journal_step_at_end(AppHandle& app);

// The text of the damage found in the file, while it stands.
std::optional<std::string> journal_damage();

// Puts damage on record (the note) with the warning's text: a warning kept from an earlier run
// stops this one as well, until a person marks it checked.
void note_journal_damage(AppHandle& app, const std::string& text);

// The one way the record changes, a transaction: under the file's lock, after reading it afresh,
// `decide` sees the job's fate as it is now and answers the lines to append (none: nothing
// changes); they are appended and synced, and the note follows. Lines other than Begun count in
// memory even when their write fails, and are written before anything else is; until then
// print_journal_ready fails. When the file cannot be read, `decide` sees what memory holds. A line
// longer than the record holds is refused, written or held. The answer is the job's fate
// afterwards, and whether lines were appended.
struct JournalChange {
    std::optional<JobFate> fate;
    bool appended = false;
};
using JournalDecision = std::function<std::vector<JournalLine>(const std::optional<JobFate>&)>;
Result<JournalChange> journal_change(AppHandle& app, const std::string& job_id, const JournalDecision& decide);

// A line of `step` for the job's attempt `attempt` (none: a new attempt of this copy's), with the
// times now (the process too, for a Begun step).
JournalLine journal_line(const std::string& job_id, const std::string& receipt_number, PrintStep step,
                         const nlohmann::ordered_json& body = nullptr, const std::string& attempt = {});

// A name for a print attempt that no process has used.
std::string journal_new_attempt();

// Whether the record can hold the line.
bool journal_line_fits(const JournalLine& line);

// Whether the record can hold the job's story: its begun line with room for every later step.
// A job it cannot hold is never printed, by any copy of the program.
bool journal_holds_job(const std::string& job_id, const std::string& receipt_number);

enum class PrintClaim {
    Claimed,       // the print is on record as begun: it may go to the printer now
    OnRecord,      // the record (perhaps another process's line) says the job must not be printed
    Unrecordable,  // the job's own line is too long for the record: it cannot be printed
};

// A transaction that puts on record that the job's print begins, when its fate allows it. Until
// its outcome is on record, the print is this process's own: never taken for one a crash cut off.
Result<PrintClaim> journal_claim_print(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                       const std::optional<CounterReading>& counter = std::nullopt);

// The attempt this process has under way for the job, from its claim until its outcome is on record.
std::optional<std::string> journal_own_print(const std::string& job_id);

// A transaction that puts on record the printer's counter read again for this process's own print
// under way, after a cancel made the reading before it void: a print cut off is never judged by a
// reading the cancel may have moved. Answers whether it is on record.
Result<bool> journal_counter_read_again(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                        const std::optional<CounterReading>& counter);

// A transaction that puts a step of the attempt `attempt` on record with the times now when the
// fate allows it (step_allowed of job_fate.h: an outcome only for a print no process that runs is
// printing, unless it is this process's own), with the warning it raises. Without an attempt named,
// the step is of this process's print under way, else of the attempt that speaks for the job. A
// print begins by journal_claim_print, a warning is checked by journal_check_warnings: neither
// step goes through here. Answers whether the step is on record now.
Result<bool> journal_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number, PrintStep step,
                          const nlohmann::ordered_json& body = nullptr,
                          const std::optional<JobWarning>& warning = std::nullopt, const std::string& attempt = {});

// A transaction that marks every warning of the kind that stands on the job checked, each on the
// attempt that raised it. Answers whether any was.
Result<bool> journal_check_warnings(AppHandle& app, const std::string& job_id, const std::string& kind);

std::optional<JobFate> journal_fate(const std::string& job_id);

// The prints that began and have no outcome, and that nothing prints any more, oldest first.
std::vector<JobFate> journal_cut_off();

// The reports waiting for the service, oldest in the queue first.
std::vector<JobFate> journal_waiting_reports();

// The jobs whose warning stands, in the order the warnings were raised.
std::vector<JobFate> journal_warnings();

// Whether any report waits for the service.
bool journal_reports_waiting();

// The program's own time now, in seconds.
std::int64_t journal_run_time();

// The monotonic time point of a moment of the program's own time.
MonoTime mono_time_of_run(std::int64_t run_time);

// Notes the program's own time beside the journal, at most once a minute, so that the next run
// goes on from it.
void keep_program_time(AppHandle& app);

// What a person's dismissal of the damage warning does: the damaged file is kept aside under a
// name of its own (once, however often the check is tried), and a fresh record takes its place:
// one fold of every job's story that could be read from it, what the run that found the damage
// knew and what this process knows, each job's fate once, under the size read at once; the note
// says the damage is checked. A file of what that run knew that is missing or cannot be read
// ends no check in silence: the first check that finds it so only says it, in the damage's text.
struct FreshJournal {
    // Jobs whose stories the fresh record could not hold (a record no clinic makes): the copy kept
    // aside still tells them.
    std::size_t left_out = 0;
};
Result<FreshJournal> start_fresh_journal(AppHandle& app);

// Forgets what was read; for tests that start each case afresh.
void reset_print_journal();

// What a job whose record line cannot be written is refused with.
std::string unrecordable_job_text(const std::string& receipt_number);

}  // namespace orlenta
