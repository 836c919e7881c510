#pragma once
// What the journal lines of one job add up to: a pure fold, with the job's state and the one table
// of the steps a job may take from each state. The fold takes whatever the file says (another
// process, an older version); the table decides what this program may add.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fiscal/worker/journal_line.h"

namespace orlenta {

enum class FateState {
    Begun,      // a print began and no outcome followed (yet)
    Failed,     // refused before it could print
    Printed,    // printed; its report waits for the service
    Uncertain,  // may have printed; its report waits for the service
    Delivered,  // the service took the report
    GivenUp,    // the report was given up: the staff must look
};

// Times named `run` are the program's own time.
struct JobFate {
    std::string job_id;
    std::string receipt_number;
    FateState state = FateState::Begun;
    std::optional<std::int64_t> begun_at;  // wall clock, of the last print begun
    std::optional<ProcessIdentity> begun_by;
    // The counter reading before the last print begun, with its field and printer.
    std::optional<std::string> counter_before;
    std::optional<std::string> counter_field;
    std::optional<std::string> printer_id;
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
    // The last warning a step raised, whether a person has checked it, and its place among the
    // warnings as this process read them.
    std::optional<JobWarning> warning;
    bool warning_checked = false;
    std::uint64_t warned_seq = 0;

    // A print began and no outcome followed (yet).
    bool unfinished() const { return state == FateState::Begun && begun_at.has_value(); }
    // The unfinished print of a process that still runs, other than this one: it is printing now.
    bool printing_elsewhere() const;
    // Not of the fold: set by the journal for the print this process has under way (claimed, its
    // outcome not yet on record), which is never taken for one a crash cut off.
    bool printing_here = false;
    // A print began and no outcome followed, and no process that still runs is printing it: the
    // end of a program cut it off.
    bool cut_off() const { return unfinished() && !printing_elsewhere() && !printing_here; }
    // Never begun, or refused before it could print, and never reported.
    bool may_print() const;
    // The outcome has a report to send (printed, or one that may have printed).
    bool has_report() const { return outcome == PrintStep::Printed || outcome == PrintStep::Uncertain; }
    // What to report: the body on record, or what the step itself says when the body was lost.
    nlohmann::ordered_json report_body() const;
    // A warning stands: the staff is asked to look until a person marks it checked.
    bool warning_stands() const { return warning && !warning_checked; }
    // Nothing is left for anyone to do: delivered, or refused before it could print and never
    // reported, with no warning standing.
    bool done() const;
    // The report waits for the service: a printed receipt's until it is settled; one that may have
    // printed only until its first report, after which the service lists it again.
    bool in_outbox() const;
};

// The one table of what may follow: `step` after a job in `state` (none: nothing on record). A
// fate is checked only while its warning stands.
bool step_allowed(const std::optional<FateState>& state, PrintStep step);
bool step_allowed(const std::optional<JobFate>& fate, PrintStep step);

// Adds one line to the job's story.
void fold_line(JobFate& fate, const JournalLine& line);

// The lines that tell a fate again, for a file rewritten with what it holds.
std::vector<JournalLine> lines_of(const JobFate& fate);

// A settled job the service may still list again stays `keep_seconds` of the program's own time
// after its last step; one that waits for the service, was given up, may have printed, was cut
// off or has a warning that stands stays for good.
bool may_leave_record(const JobFate& fate, std::int64_t now_run, std::int64_t keep_seconds);

// What a print cut off by the end of the program is reported and shown as.
std::string interrupted_print_text(const std::string& receipt_number);

}  // namespace orlenta
