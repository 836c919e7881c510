/*
 * Folds journal lines into what is known of each print attempt, and reads a job's state off its
 * attempts. Each kind of line is joined by taking the greatest, least or latest value, so order
 * and repetition do not matter. join_line changes only the attempts; settle_view must follow
 * before the job's own fields (state, outcome, reported, last_run) are read, and fold_line does
 * both. lines_of goes the other way, turning a fate back into lines that fold to the same
 * attempts. The rest decides which steps may be recorded, what a job still owes, and when it may
 * leave the record.
 */
#include "fiscal/worker/job_fate.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "fiscal/worker/result_body.h"

namespace orlenta {

namespace {

// Checks every warning of its attempt: a check line that names no kind.
constexpr const char* ALL_KINDS = "*";

// A print known to have happened outweighs one that may have, and both outweigh a refusal,
// whatever their times say.
int outcome_rank(PrintStep step) {
    switch (step) {
        case PrintStep::Printed: return 2;
        case PrintStep::Uncertain: return 1;
        default: return 0;
    }
}

// Used to order bodies. Bytes that are not valid UTF-8 are replaced, since a strict dump would
// throw on them in the middle of a fold.
std::string text_of(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An absent identity sorts below a present one, so between lines otherwise equal so far, the one
// naming its process is kept.
std::optional<std::tuple<std::string, std::int64_t, std::uint64_t>> identity_key(const std::optional<ProcessIdentity>& p) {
    if (!p) return std::nullopt;
    return std::tuple{p->boot, p->pid, p->start};
}

// The order in which one line of a kind says more than another: the joins take the greatest, so
// the result is the same whatever order the lines come in.
auto begun_key(const AttemptFate::Begun& b) {
    // The reading is compared before the time, so a line with a greater reading wins even when its
    // clock time is earlier.
    return std::tuple{b.reading, b.at, identity_key(b.by), b.counter_before, b.counter_field, b.printer_id, b.run};
}

auto outcome_key(const AttemptFate::Outcome& o) { return std::tuple{outcome_rank(o.step), text_of(o.body), o.at, o.run}; }

auto settled_key(const AttemptFate::Settled& s) { return std::tuple{s.step == PrintStep::GivenUp, s.at, s.run}; }

template <typename T, typename Key>
void keep_greater(std::optional<T>& kept, T candidate, Key key) {
    // Equal keys keep what is there, so a repeated line changes nothing.
    if (!kept || key(*kept) < key(candidate)) kept = std::move(candidate);
}

void keep_min(std::optional<std::int64_t>& kept, std::int64_t v) { kept = kept ? std::min(*kept, v) : v; }
void keep_max(std::optional<std::int64_t>& kept, std::int64_t v) { kept = kept ? std::max(*kept, v) : v; }

FateState state_of_outcome(PrintStep step) {
    switch (step) {
        case PrintStep::Printed: return FateState::Printed;
        case PrintStep::Uncertain: return FateState::Uncertain;
        default: return FateState::Failed;
    }
}

// The latest run time among the begin, the outcome and the last failed delivery. Settling and
// checks are left out here; last_run adds them.
std::int64_t queued_run_of(const AttemptFate& a) {
    std::int64_t run = 0;
    if (a.begun) run = std::max(run, a.begun->run);
    if (a.outcome) run = std::max(run, a.outcome->run);
    if (a.last_failure_run) run = std::max(run, *a.last_failure_run);
    return run;
}

// Which attempt speaks for the job: an unfinished one (under way here, then elsewhere, then cut
// off), then one with a report (printed before may have printed), then one reported refused, then
// the last refusal. Between equals the later begun, then the greater name: never the order of lines.
std::tuple<int, int, std::int64_t, const std::string&> speaking_rank(const AttemptFate& a) {
    // An attempt without a begin line is placed by its outcome's time, and one with neither by 0,
    // behind the dated ones of its rank.
    const std::int64_t at = a.begun ? a.begun->at : a.outcome ? a.outcome->at : 0;
    if (a.unfinished()) return {4, a.printing_here ? 2 : a.printing_elsewhere ? 1 : 0, at, a.id};
    if (a.has_report()) return {3, a.outcome && a.outcome->step == PrintStep::Printed ? 1 : 0, at, a.id};
    if (a.reported()) return {2, 0, at, a.id};
    return {1, 0, at, a.id};
}

}  // namespace

// A refusal alone does not count as reported, which is what lets the job print again. A failed
// delivery or a settlement counts even where the outcome's line is lost.
bool AttemptFate::reported() const {
    return (outcome && outcome->step != PrintStep::Failed) || first_failure_run || settled;
}

// The strongest evidence is asked first: settlement, then outcome, then failed delivery, then
// begin.
FateState AttemptFate::state() const {
    if (settled) return settled->step == PrintStep::GivenUp ? FateState::GivenUp : FateState::Delivered;
    if (outcome) return state_of_outcome(outcome->step);
    // Neither outcome nor settlement is on record here, so only a failed delivery can make this
    // true: a report existed, but what it said is lost.
    if (reported()) return FateState::Uncertain;
    if (begun) return FateState::Begun;
    return FateState::Failed;
}

// Checks work per kind: with warnings of kinds a and b and a check of a alone, b still stands.
bool AttemptFate::warning_stands() const {
    if (checked.count(ALL_KINDS)) return false;
    return std::any_of(warnings.begin(), warnings.end(), [&](const auto& w) { return !checked.count(w.first); });
}

// Checks count too, so a late dismissal restarts the time a job is kept by may_leave_record.
std::int64_t AttemptFate::last_run() const {
    std::int64_t run = queued_run_of(*this);
    if (first_failure_run) run = std::max(run, *first_failure_run);
    if (settled) run = std::max(run, settled->run);
    for (const auto& [kind, c] : checked) run = std::max(run, c.run);
    return run;
}

// Compares what the lines fold to. The marks printing_here and printing_elsewhere are left out, as
// they do not come from lines.
bool AttemptFate::same_fold(const AttemptFate& o) const {
    return id == o.id && begun == o.begun && outcome == o.outcome && first_failure_run == o.first_failure_run &&
           last_failure_run == o.last_failure_run && settled == o.settled && warnings == o.warnings && checked == o.checked;
}

void fold_attempt_line(AttemptFate& a, const JournalLine& l) {
    if (a.id.empty()) a.id = l.attempt.empty() ? UNNAMED_ATTEMPT : l.attempt;
    // A line without a run time counts as 0, the earliest, so it cannot pass for recent.
    const std::int64_t run = l.run_time.value_or(0);
    if (l.warning) {
        // A warning may ride on a line of any step. For two texts of one kind the greater string
        // stays, again independent of order.
        auto [it, added] = a.warnings.emplace(l.warning->kind, l.warning->text);
        if (!added) it->second = std::max(it->second, l.warning->text);
    }
    switch (l.step) {
        case PrintStep::Begun:
            keep_greater(a.begun,
                         AttemptFate::Begun{l.at, l.by, l.counter_before, l.counter_field, l.printer_id, l.reading, run},
                         [](const AttemptFate::Begun& b) { return begun_key(b); });
            break;
        case PrintStep::Printed:
        case PrintStep::Failed:
        case PrintStep::Uncertain:
            keep_greater(a.outcome, AttemptFate::Outcome{l.step, l.at, l.body, run},
                         [](const AttemptFate::Outcome& o) { return outcome_key(o); });
            break;
        case PrintStep::Undelivered:
            // Only the ends of the span are kept: failures at 30, 10 and 20 leave first 10 and
            // last 30.
            keep_min(a.first_failure_run, run);
            keep_max(a.last_failure_run, run);
            break;
        case PrintStep::Delivered:
        case PrintStep::GivenUp:
            // Giving up outranks delivery whatever the times; between two lines of the same step
            // the later one stays.
            keep_greater(a.settled, AttemptFate::Settled{l.step, l.at, run},
                         [](const AttemptFate::Settled& s) { return settled_key(s); });
            break;
        case PrintStep::Checked: {
            const AttemptFate::Check c{l.at, run};
            // A check that names no kind is filed under the mark for all kinds, which
            // warning_stands looks up first.
            auto [it, added] = a.checked.emplace(l.checks.value_or(ALL_KINDS), c);
            if (!added && std::tuple{it->second.at, it->second.run} < std::tuple{c.at, c.run}) it->second = c;
            break;
        }
    }
}

// Two fields gather over every attempt, reported and last_run, while the rest is copied from the
// one attempt that speaks. So a job can show a refused attempt's state and still be barred from
// printing by another attempt's report.
void settle_view(JobFate& f) {
    const AttemptFate* speaker = nullptr;
    f.reported = false;
    f.last_run = 0;
    for (const auto& [id, a] : f.attempts) {
        f.reported |= a.reported();
        f.last_run = std::max(f.last_run, a.last_run());
        if (!a.counts()) continue;
        if (!speaker || speaking_rank(*speaker) < speaking_rank(a)) speaker = &a;
    }
    // Everything is cleared first, so nothing of an earlier speaker survives when the new one
    // lacks a begin, an outcome or a settlement.
    f.attempt.clear();
    f.state = FateState::Failed;
    f.begun_at.reset();
    f.begun_by.reset();
    f.counter_before.reset();
    f.counter_field.reset();
    f.printer_id.reset();
    f.outcome.reset();
    f.outcome_at = 0;
    f.body = nullptr;
    f.first_failure_run.reset();
    f.queued_run = 0;
    f.settled.reset();
    f.settled_at = 0;
    f.printing_here = false;
    f.speaker_elsewhere = false;
    if (!speaker) return;
    const AttemptFate& a = *speaker;
    f.attempt = a.id;
    f.state = a.state();
    if (a.begun) {
        f.begun_at = a.begun->at;
        f.begun_by = a.begun->by;
        f.counter_before = a.begun->counter_before;
        f.counter_field = a.begun->counter_field;
        f.printer_id = a.begun->printer_id;
    }
    if (a.outcome) {
        f.outcome = a.outcome->step;
        f.outcome_at = a.outcome->at;
        f.body = a.outcome->body;
    }
    f.first_failure_run = a.first_failure_run;
    f.queued_run = queued_run_of(a);
    if (a.settled) {
        f.settled = a.settled->step;
        f.settled_at = a.settled->at;
    }
    f.printing_here = a.printing_here;
    f.speaker_elsewhere = a.printing_elsewhere;
}

// Leaves the job's view stale, so callers joining many lines can settle once at the end.
void join_line(JobFate& f, const JournalLine& l) {
    f.job_id = l.job_id;
    // The greater string wins, and an empty number never replaces a known one.
    if (l.receipt_number > f.receipt_number) f.receipt_number = l.receipt_number;
    fold_attempt_line(f.attempts[l.attempt.empty() ? std::string(UNNAMED_ATTEMPT) : l.attempt], l);
}

void fold_line(JobFate& f, const JournalLine& l) {
    join_line(f, l);
    settle_view(f);
}

// Keeps one plain refusal, the highest by speaking_rank, so a job refused again and again does not
// grow the record. Refusals that were reported or carry a standing warning stay.
void prune_refusals(JobFate& f) {
    auto plain_refusal = [](const AttemptFate& a) {
        return a.outcome && a.outcome->step == PrintStep::Failed && !a.reported() && !a.warning_stands();
    };
    const AttemptFate* last = nullptr;
    for (const auto& [id, a] : f.attempts)
        if (plain_refusal(a) && (!last || speaking_rank(*last) < speaking_rank(a))) last = &a;
    if (!last) return;
    const std::string kept = last->id;
    std::erase_if(f.attempts, [&](const auto& kv) { return kv.first != kept && plain_refusal(kv.second); });
    // last_run may have come from a dropped attempt and has to be read again.
    settle_view(f);
}

// A job whose attempts are all closed goes entirely; one that loses only some is settled again, as
// its speaker may be among them.
void purge_closed(std::map<std::string, JobFate>& fates, const ClosedAttempts& closed) {
    if (closed.empty()) return;
    for (auto it = fates.begin(); it != fates.end();) {
        JobFate& f = it->second;
        const auto erased = std::erase_if(f.attempts, [&](const auto& kv) { return closed.closes(kv.first); });
        if (f.attempts.empty()) {
            it = fates.erase(it);
            continue;
        }
        if (erased > 0) settle_view(f);
        ++it;
    }
}

// Attempt names are gathered before anything is removed, then compared with what is left; gathered
// later, the removed names would be lost and could not be closed.
void compact_record(std::map<std::string, JobFate>& fates, ClosedAttempts& closed, std::int64_t now_run,
                    std::int64_t keep_seconds) {
    std::map<std::string, std::uint64_t> highest;
    std::set<std::string> named;
    for (const auto& [job, f] : fates)
        for (const auto& [id, a] : f.attempts) {
            if (auto split = ClosedAttempts::split_name(id))
                highest[split->first] = std::max(highest[split->first], split->second);
            else
                named.insert(id);
        }
    std::erase_if(fates, [&](const auto& kv) { return may_leave_record(kv.second, now_run, keep_seconds); });
    for (auto& [job, f] : fates) prune_refusals(f);
    std::map<std::string, std::set<std::uint64_t>> kept;
    for (const auto& [job, f] : fates)
        for (const auto& [id, a] : f.attempts) {
            if (auto split = ClosedAttempts::split_name(id))
                kept[split->first].insert(split->second);
            else
                named.erase(id);
        }
    // If a prefix had counts up to 5 and only 3 and 5 remain, this passes 5 as the highest and {3,
    // 5} as those to spare. A prefix with nothing left passes an empty set.
    for (const auto& [prefix, count] : highest) closed.close_counts(prefix, count, kept[prefix]);
    for (const auto& id : named) closed.close(id);
}

// Judges a step by the attempt it names and by the whole job. An attempt not on record leaves a
// null, and each case decides what that means.
bool step_allowed(const std::optional<JobFate>& job, const std::string& attempt, PrintStep step,
                  const std::optional<std::string>& checks) {
    const AttemptFate* a = nullptr;
    if (job)
        if (auto it = job->attempts.find(attempt); it != job->attempts.end()) a = &it->second;
    const bool job_may_print = !job || job->may_print();
    switch (step) {
        case PrintStep::Begun:
            // A reading again belongs to this process's own print under way; a new attempt to a job
            // that may print.
            if (a) return a->unfinished() && a->printing_here;
            return job_may_print;
        case PrintStep::Printed:
        case PrintStep::Uncertain:
        case PrintStep::Failed:
            // One outcome per begun attempt: a second one, or one for a print another process has
            // under way, is refused.
            if (a) return a->begun && !a->outcome && !a->reported() && !a->printing_elsewhere;
            // Only the outcome: a refusal of a job that may print, or anything for a job nothing
            // is on record of.
            return !job || (step == PrintStep::Failed && job_may_print);
        case PrintStep::Undelivered:
        case PrintStep::Delivered:
            // Delivery steps need an unsettled report, so nothing follows a settlement.
            return a && a->has_report() && !a->settled;
        case PrintStep::GivenUp:
            // Without the attempt on record, giving up is accepted only for a job nothing is known
            // of.
            if (!a) return !job;
            return a->has_report() && !a->settled;
        case PrintStep::Checked:
            if (!a) return false;
            if (!checks) return a->warning_stands();
            // A named kind must have been raised and not yet checked, either by name or by a check
            // of all kinds.
            return a->warnings.count(*checks) && !a->checked.count(*checks) && !a->checked.count(ALL_KINDS);
    }
    return false;
}

// One reported attempt bars the job for good, and an unfinished one bars it while it lasts. A job
// with nothing but unreported refusals may print again.
bool JobFate::may_print() const {
    if (reported) return false;
    return std::none_of(attempts.begin(), attempts.end(), [](const auto& kv) { return kv.second.unfinished(); });
}

// Looks at attempts separately: the same kind raised by two attempts is listed twice, and checking
// it in one leaves the other standing.
std::vector<StandingWarning> JobFate::standing_warnings() const {
    std::vector<StandingWarning> out;
    for (const auto& [id, a] : attempts) {
        if (a.checked.count(ALL_KINDS)) continue;
        for (const auto& [kind, text] : a.warnings)
            if (!a.checked.count(kind)) out.push_back(StandingWarning{id, JobWarning{kind, text}});
    }
    return out;
}

bool JobFate::warning_stands() const {
    return std::any_of(attempts.begin(), attempts.end(), [](const auto& kv) { return kv.second.warning_stands(); });
}

// The order within an attempt is for reading only, since folding does not depend on it.
std::vector<JournalLine> lines_of(const JobFate& f) {
    std::vector<JournalLine> out;
    for (const auto& [id, a] : f.attempts) {
        const std::size_t first = out.size();
        auto add = [&](PrintStep step, std::int64_t at, std::int64_t run) -> JournalLine& {
            JournalLine l;
            l.job_id = f.job_id;
            l.receipt_number = f.receipt_number;
            l.step = step;
            l.at = at;
            l.run_time = run;
            l.attempt = id;
            out.push_back(std::move(l));
            return out.back();
        };
        if (a.begun) {
            JournalLine& l = add(PrintStep::Begun, a.begun->at, a.begun->run);
            l.by = a.begun->by;
            l.counter_before = a.begun->counter_before;
            l.counter_field = a.begun->counter_field;
            l.printer_id = a.begun->printer_id;
            l.reading = a.begun->reading;
        }
        // An index, not a reference: later lines may make the vector move its elements.
        std::optional<std::size_t> outcome_line;
        if (a.outcome) {
            outcome_line = out.size();
            add(a.outcome->step, a.outcome->at, a.outcome->run).body = a.outcome->body;
        }
        const std::int64_t outcome_at = a.outcome ? a.outcome->at : 0;
        if (a.first_failure_run) add(PrintStep::Undelivered, outcome_at, *a.first_failure_run);
        // Many failed deliveries shrink to two lines at most, or one when first and last are the
        // same.
        if (a.last_failure_run && a.last_failure_run != a.first_failure_run)
            add(PrintStep::Undelivered, outcome_at, *a.last_failure_run);
        if (a.settled) add(a.settled->step, a.settled->at, a.settled->run);
        for (const auto& [kind, c] : a.checked) add(PrintStep::Checked, c.at, c.run).checks = kind;
        // Each warning rides on a line of its attempt, where it was raised: the first on the
        // outcome's line, each further one on a copy of it (a line twice changes nothing else).
        const std::size_t carrier = outcome_line.value_or(first);
        for (const auto& [kind, text] : a.warnings) {
            if (carrier >= out.size()) break;
            if (out[carrier].warning) {
                // Copied out before the push, which may move the vector's elements.
                JournalLine again = out[carrier];
                again.warning = JobWarning{kind, text};
                out.push_back(std::move(again));
            } else {
                out[carrier].warning = JobWarning{kind, text};
            }
        }
    }
    return out;
}

// The limit is inclusive: with a last run time of 1000 and 600 seconds to keep, a done job may
// leave at 1600 but not at 1599.
bool may_leave_record(const JobFate& f, std::int64_t now_run, std::int64_t keep_seconds) {
    return f.done() && now_run - f.last_run >= keep_seconds;
}

// A job given up is not done, so it stays on record, as does one whose warning nobody has checked.
bool JobFate::done() const {
    if (warning_stands()) return false;
    return state == FateState::Delivered || (state == FateState::Failed && !reported);
}

// The recorded body goes out as it was. Without one, a printed job reports an empty receipt, and
// the rest report that printing was interrupted.
nlohmann::ordered_json JobFate::report_body() const {
    if (!body.is_null()) return body;
    if (outcome == PrintStep::Printed) return job_result_body(JobOutcome(PrintedReceipt{}));
    return job_result_body(JobOutcome(fail(interrupted_print_text(receipt_number))));
}

// After a failed delivery only a printed receipt's report stays in the outbox; one of another
// outcome drops out at its first failure.
bool JobFate::in_outbox() const {
    if (!has_report() || settled) return false;
    return outcome == PrintStep::Printed || !first_failure_run;
}

std::string interrupted_print_text(const std::string& receipt_number) {
    return "Program zakonczyl sie w trakcie drukowania paragonu " + receipt_number +
           ". Sprawdz na drukarce, czy paragon sie wydrukowal; nie drukuje go ponownie.";
}

}  // namespace orlenta
