#include "fiscal/worker/job_fate.h"

#include <algorithm>

#include "fiscal/worker/result_body.h"

namespace orlenta {

namespace {

FateState state_of_outcome(PrintStep step) {
    switch (step) {
        case PrintStep::Printed: return FateState::Printed;
        case PrintStep::Uncertain: return FateState::Uncertain;
        default: return FateState::Failed;
    }
}

}  // namespace

bool step_allowed(const std::optional<FateState>& state, PrintStep step) {
    // Rows: the state; columns: Begun, Printed, Failed, Uncertain, Undelivered, Delivered, GivenUp,
    // Checked. Nothing on record takes an outcome too: a caller that has only the outcome puts it
    // there. A warning may be checked in any state, a print under way included.
    struct Row {
        std::optional<FateState> state;
        bool allows[8];
    };
    static constexpr Row TABLE[] = {
        {std::nullopt, {true, true, true, true, false, false, true, false}},
        {FateState::Begun, {false, true, true, true, false, false, false, true}},
        {FateState::Failed, {true, false, true, false, false, false, true, true}},
        {FateState::Printed, {false, false, false, false, true, true, true, true}},
        {FateState::Uncertain, {false, false, false, false, true, true, true, true}},
        {FateState::Delivered, {false, false, false, false, false, false, false, true}},
        {FateState::GivenUp, {false, false, false, false, false, false, false, true}},
    };
    for (const auto& row : TABLE)
        if (row.state == state) return row.allows[static_cast<int>(step)];
    return false;
}

bool step_allowed(const std::optional<JobFate>& fate, PrintStep step) {
    if (step == PrintStep::Checked && !(fate && fate->warning_stands())) return false;
    return step_allowed(fate ? std::optional(fate->state) : std::nullopt, step);
}

void fold_line(JobFate& f, const JournalLine& l) {
    f.job_id = l.job_id;
    if (!l.receipt_number.empty() || f.receipt_number.empty()) f.receipt_number = l.receipt_number;
    const std::int64_t run = l.run_time.value_or(0);
    f.last_run = std::max(f.last_run, run);
    // A warning outlives the outcome that raised it (a footer refused, then the job printed): only
    // a person's check ends it.
    if (l.warning) {
        f.warning = l.warning;
        f.warning_checked = false;
    }
    switch (l.step) {
        case PrintStep::Begun:
            // A print that begins again (after one refused before it could print) starts its story anew.
            f.state = FateState::Begun;
            f.begun_at = l.at;
            f.begun_by = l.by;
            f.counter_before = l.counter_before;
            f.counter_field = l.counter_field;
            f.printer_id = l.printer_id;
            f.outcome.reset();
            f.body = nullptr;
            f.first_failure_run.reset();
            f.settled.reset();
            f.queued_run = run;
            break;
        case PrintStep::Printed:
        case PrintStep::Uncertain:
            f.reported = true;
            [[fallthrough]];
        case PrintStep::Failed:
            f.state = state_of_outcome(l.step);
            f.outcome = l.step;
            f.outcome_at = l.at;
            f.body = l.body;
            f.first_failure_run.reset();
            f.settled.reset();
            f.queued_run = run;
            break;
        case PrintStep::Undelivered:
            f.reported = true;
            if (!f.first_failure_run) f.first_failure_run = run;
            f.queued_run = run;
            break;
        case PrintStep::Delivered:
        case PrintStep::GivenUp:
            f.reported = true;
            // Given up stays given up: a later delivery of the same report does not undo the warning.
            if (f.settled != PrintStep::GivenUp) {
                f.settled = l.step;
                f.settled_at = l.at;
                f.state = l.step == PrintStep::GivenUp ? FateState::GivenUp : FateState::Delivered;
            }
            break;
        case PrintStep::Checked:
            if (f.warning) f.warning_checked = true;
            break;
    }
}

std::vector<JournalLine> lines_of(const JobFate& f) {
    std::vector<JournalLine> out;
    auto add = [&](PrintStep step, std::int64_t at, std::int64_t run) {
        JournalLine l;
        l.job_id = f.job_id;
        l.receipt_number = f.receipt_number;
        l.step = step;
        l.at = at;
        l.run_time = run;
        out.push_back(std::move(l));
        return &out.back();
    };
    if (f.begun_at) {
        auto* l = add(PrintStep::Begun, *f.begun_at, f.queued_run);
        l->counter_before = f.counter_before;
        l->counter_field = f.counter_field;
        l->printer_id = f.printer_id;
        l->by = f.begun_by;
    }
    if (f.outcome) add(*f.outcome, f.outcome_at, f.queued_run)->body = f.body;
    if (f.first_failure_run) {
        add(PrintStep::Undelivered, f.outcome_at, *f.first_failure_run);
        if (f.queued_run > *f.first_failure_run) add(PrintStep::Undelivered, f.outcome_at, f.queued_run);
    }
    if (f.settled) add(*f.settled, f.settled_at, f.last_run);
    // A story with no line that says so still must not print.
    if (f.reported && !f.settled && !f.first_failure_run && !f.has_report())
        add(PrintStep::Undelivered, f.outcome_at, f.last_run);
    if (f.warning && !out.empty()) {
        // On the outcome's line, where it was raised; a story that has none carries it on its first.
        auto at = std::find_if(out.begin(), out.end(), [&](const JournalLine& l) { return f.outcome && l.step == *f.outcome; });
        (at == out.end() ? out.front() : *at).warning = f.warning;
        if (f.warning_checked) add(PrintStep::Checked, f.outcome_at, f.last_run);
    }
    return out;
}

bool may_leave_record(const JobFate& f, std::int64_t now_run, std::int64_t keep_seconds) {
    return f.done() && now_run - f.last_run >= keep_seconds;
}

bool JobFate::done() const {
    if (warning_stands()) return false;
    return state == FateState::Delivered || (state == FateState::Failed && !reported);
}

bool JobFate::printing_elsewhere() const {
    return unfinished() && begun_by && !(*begun_by == this_process()) && process_alive(*begun_by);
}

bool JobFate::may_print() const { return !reported && step_allowed(std::optional(state), PrintStep::Begun); }

nlohmann::ordered_json JobFate::report_body() const {
    if (!body.is_null()) return body;
    if (outcome == PrintStep::Printed) return job_result_body(JobOutcome(PrintedReceipt{}));
    return job_result_body(JobOutcome(fail(interrupted_print_text(receipt_number))));
}

bool JobFate::in_outbox() const {
    if (!has_report() || settled) return false;
    return outcome == PrintStep::Printed || !first_failure_run;
}

std::string interrupted_print_text(const std::string& receipt_number) {
    return "Program zakonczyl sie w trakcie drukowania paragonu " + receipt_number +
           ". Sprawdz na drukarce, czy paragon sie wydrukowal; nie drukuje go ponownie.";
}

}  // namespace orlenta
