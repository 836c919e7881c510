#include "fiscal/worker/job_decision.h"

namespace orlenta {

namespace {

// A job given up, or settled with its outcome lost, that the service lists again; "wydrukowano"
// only for a receipt on record as printed, or given up as one.
std::string returned_text(const JobFate& fate, const std::string& receipt_number) {
    const bool may_have = fate.outcome == PrintStep::Uncertain || (!fate.outcome && fate.settled != PrintStep::GivenUp);
    if (may_have)
        return "Zlecenie paragonu " + receipt_number +
               " wróciło, ale ten paragon mógł się już wydrukować; sprawdź na drukarce i w aplikacji.";
    return "Zlecenie paragonu " + receipt_number + " wróciło, ale ten paragon już wydrukowano; sprawdź w aplikacji.";
}

}  // namespace

JobAction job_action(const std::optional<JobFate>& fate) {
    if (!fate) return JobAction::Print;
    if (fate->settled == PrintStep::GivenUp) return JobAction::Warn;
    if (fate->unfinished()) {
        // Another copy that runs, or this process, has it under way.
        if (!fate->cut_off()) return JobAction::Skip;
        return fate->counter_before ? JobAction::AwaitCounter : JobAction::SettleCutOff;
    }
    if (fate->may_print()) return JobAction::Print;
    if (fate->has_report()) return JobAction::Report;
    return JobAction::Warn;
}

CutOffPrint cut_off_print_of(const JobFate& f) {
    return CutOffPrint{f.job_id, f.attempt, f.receipt_number, f.counter_before, f.counter_field, f.printer_id};
}

JobDecision decide_listed_job(const std::optional<JobFate>& fate, const std::string& receipt_number) {
    JobDecision d;
    d.action = job_action(fate);
    if (!fate) return d;
    switch (d.action) {
        case JobAction::Report:
            d.report_body = fate->report_body();
            d.first_failure_run = fate->first_failure_run;
            break;
        case JobAction::AwaitCounter:
        case JobAction::SettleCutOff:
            d.cut_off = cut_off_print_of(*fate);
            break;
        case JobAction::Warn:
            d.warning = returned_text(*fate, fate->receipt_number.empty() ? receipt_number : fate->receipt_number);
            break;
        case JobAction::Print:
        case JobAction::Skip:
            break;
    }
    return d;
}

}  // namespace orlenta
