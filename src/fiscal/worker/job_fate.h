#pragma once
// What the journal lines of one job add up to. A job's story is a set of print attempts, each
// named on every line that belongs to it. An attempt's fate is a join of its lines: the same lines
// in any order, or a line twice, give the same fate, so no source of lines (the file, what a run
// knew, what another copy wrote) can undo another by coming later. The job's fate is read off its
// attempts: an attempt that printed or may have printed keeps the job from printing again, a
// begun attempt with no outcome is unfinished, and a refusal settles only its own attempt.
#include <cstdint>
#include <map>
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

// One print attempt: the join of its lines. Of two lines that say the same thing differently, the
// one that says more stands (the later reading, printed over may have printed over refused, given
// up over delivered); between equals, the greater line, so the choice never depends on order.
// Times named `run` are the program's own time.
struct AttemptFate {
    std::string id;
    struct Begun {
        std::int64_t at = 0;  // wall clock: a date to show
        std::optional<ProcessIdentity> by;
        // The printer's last receipt number read before it, with its field and printer.
        std::optional<std::string> counter_before;
        std::optional<std::string> counter_field;
        std::optional<std::string> printer_id;
        std::uint64_t reading = 0;
        std::int64_t run = 0;
        bool operator==(const Begun&) const = default;
    };
    std::optional<Begun> begun;
    struct Outcome {
        PrintStep step = PrintStep::Failed;  // Printed, Failed or Uncertain
        std::int64_t at = 0;
        nlohmann::ordered_json body;
        std::int64_t run = 0;
        bool operator==(const Outcome&) const = default;
    };
    std::optional<Outcome> outcome;
    // Its report's first and latest failure.
    std::optional<std::int64_t> first_failure_run;
    std::optional<std::int64_t> last_failure_run;
    struct Settled {
        PrintStep step = PrintStep::Delivered;  // Delivered or GivenUp
        std::int64_t at = 0;
        std::int64_t run = 0;
        bool operator==(const Settled&) const = default;
    };
    std::optional<Settled> settled;
    // The warnings its lines raised (kind: text), and the kinds a person checked, when.
    std::map<std::string, std::string> warnings;
    struct Check {
        std::int64_t at = 0;
        std::int64_t run = 0;
        bool operator==(const Check&) const = default;
    };
    std::map<std::string, Check> checked;
    std::string receipt_number;

    // Not of the fold: set by the journal from what it knows of the processes that run. Under way
    // in this process, or in another one that still runs.
    bool printing_here = false;
    bool printing_elsewhere = false;

    // Printed, may have printed, or a report of it was on record: it never prints again.
    bool reported() const;
    // A print began and no line says what became of it.
    bool unfinished() const { return begun && !outcome && !reported(); }
    // Unfinished, and no process that runs prints it: the end of a program cut it off.
    bool cut_off() const { return unfinished() && !printing_here && !printing_elsewhere; }
    // It has a report to send: its outcome on record printed or may have printed. One whose outcome
    // was lost and only a report of it is on record has none: what was reported is not known.
    bool has_report() const { return outcome && outcome->step != PrintStep::Failed; }
    // Whether its lines tell anything of a print (a begun line, an outcome, a report).
    bool counts() const { return begun || outcome || reported(); }
    FateState state() const;
    bool warning_stands() const;
    std::int64_t last_run() const;

    // The fold's fields alone.
    bool same_fold(const AttemptFate& other) const;
};

// Joins one line into the attempt it names.
void fold_attempt_line(AttemptFate& attempt, const JournalLine& line);

// A warning that stands on one of the job's attempts.
struct StandingWarning {
    std::string attempt;
    JobWarning warning;
};

// Times named `run` are the program's own time.
struct JobFate {
    std::string job_id;
    std::string receipt_number;
    std::map<std::string, AttemptFate> attempts;

    // Read off the attempts (settle_view): the attempt that speaks for the job, and what it says.
    // An unfinished attempt speaks first (one under way before one cut off), then one with a report
    // (printed before may have printed), then the last refusal.
    std::string attempt;
    FateState state = FateState::Begun;
    std::optional<std::int64_t> begun_at;  // wall clock
    std::optional<ProcessIdentity> begun_by;
    std::optional<std::string> counter_before;
    std::optional<std::string> counter_field;
    std::optional<std::string> printer_id;
    std::optional<PrintStep> outcome;  // Printed, Failed or Uncertain
    std::int64_t outcome_at = 0;
    nlohmann::ordered_json body;
    std::optional<std::int64_t> first_failure_run;  // of this outcome's report
    std::int64_t queued_run = 0;                    // when its report last went to the back of the queue
    std::optional<PrintStep> settled;               // Delivered or GivenUp
    std::int64_t settled_at = 0;
    std::int64_t last_run = 0;
    // Some attempt printed, may have printed, or had a report: the job never prints again.
    bool reported = false;
    // The speaking attempt is under way here, or in another process that runs.
    bool printing_here = false;
    bool speaker_elsewhere = false;
    // Not of the fold: the order in which this process read the job's reports and warnings.
    std::uint64_t queued_seq = 0;
    std::uint64_t warned_seq = 0;

    // A print began and no outcome followed (yet).
    bool unfinished() const { return state == FateState::Begun && begun_at.has_value(); }
    // The unfinished print of a process that still runs, other than this one: it is printing now.
    bool printing_elsewhere() const { return unfinished() && speaker_elsewhere; }
    // A print began and no outcome followed, and no process that still runs is printing it: the
    // end of a program cut it off.
    bool cut_off() const { return unfinished() && !speaker_elsewhere && !printing_here; }
    // No attempt printed, may have printed, is unfinished or was reported: it may print.
    bool may_print() const;
    // The outcome has a report to send (printed, or one that may have printed).
    bool has_report() const { return outcome == PrintStep::Printed || outcome == PrintStep::Uncertain; }
    // What to report: the body on record, or what the step itself says when the body was lost.
    nlohmann::ordered_json report_body() const;
    // The warnings that stand on its attempts, each until a person marks it checked.
    std::vector<StandingWarning> standing_warnings() const;
    bool warning_stands() const;
    // Nothing is left for anyone to do: delivered, or refused before it could print and never
    // reported, with no warning standing.
    bool done() const;
    // The report waits for the service: a printed receipt's until it is settled; one that may have
    // printed only until its first report, after which the service lists it again.
    bool in_outbox() const;
};

// Reads the job's view off its attempts, with what the journal set of the processes that run.
void settle_view(JobFate& fate);

// Adds one line to the job's story: joined into the attempt it names (the job's unnamed attempt
// when it names none; a reader names the lines of earlier versions first, LegacyAttempts), and the
// view read off again.
void fold_line(JobFate& fate, const JournalLine& line);
// The same without reading the view off: for many lines at once, after which settle_view is called
// once. A job of many attempts is read in time that grows with its lines, not their square.
void join_line(JobFate& fate, const JournalLine& line);

// A job's refusal with no print begun (the printer could not be opened): every such refusal of the
// job is the one attempt of this name, so that a printer out of reach for days adds none.
inline constexpr const char* NOT_BEGUN_ATTEMPT = "not-begun";

// Leaves out of the job's story the attempts refused before they could print that tell nothing
// more than the last refusal does (none reported, no warning standing): a file rewritten at a
// start does not grow with a printer that refused a job many times.
void prune_refusals(JobFate& fate);

// Forgets the attempts that `closed` closes, and the jobs left with none; a job that lost one has
// its view read off again.
void purge_closed(std::map<std::string, JobFate>& fates, const ClosedAttempts& closed);

// What a start's rewrite of the record keeps: the jobs that may leave the record (may_leave_record)
// leave, each job keeps of its refusals only what prune_refusals keeps, and every attempt left out is
// closed (with the counts of its process that the record never held), so that any older copy of
// the record joined with the rewritten one tells what it told joined with the record before.
void compact_record(std::map<std::string, JobFate>& fates, ClosedAttempts& closed, std::int64_t now_run,
                    std::int64_t keep_seconds);

// Whether `step` may go on record for the attempt `attempt` of the job as it stands now: a new
// attempt begins only where the job may print; a reading again only of this process's own print
// under way; an outcome only for a begun attempt with none, that no other process that runs has
// under way (or, refused, for a new attempt of a job that may print); a report step only for an
// attempt with a report not yet settled; a check only of a warning of the attempt that stands.
bool step_allowed(const std::optional<JobFate>& job, const std::string& attempt, PrintStep step,
                  const std::optional<std::string>& checks = std::nullopt);

// The lines that tell a fate again: folded, they give the same fate.
std::vector<JournalLine> lines_of(const JobFate& fate);

// A settled job the service may still list again stays `keep_seconds` of the program's own time
// after its last step; one that waits for the service, was given up, may have printed, was cut
// off or has a warning that stands stays for good.
bool may_leave_record(const JobFate& fate, std::int64_t now_run, std::int64_t keep_seconds);

// What a print cut off by the end of the program is reported and shown as.
std::string interrupted_print_text(const std::string& receipt_number);

}  // namespace orlenta
