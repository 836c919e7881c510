// The one decision of what a pass does with a listed job, from its fate alone, as a table: each
// action carries what it needs (the report's body, the cut-off print with the reading before it,
// the warning's text).
#include <gtest/gtest.h>

#include "fiscal/worker/job_decision.h"

using namespace orlenta;

namespace {

// Each line carries run_time 5, whatever its step. The table expects 5 as the first failure only
// where an Undelivered line was folded, so the time must come from that step and not from Begun or
// Printed.
JournalLine step(PrintStep s, nlohmann::ordered_json body = nullptr) {
    JournalLine l;
    l.job_id = "j";
    l.receipt_number = "P/7";
    l.step = s;
    l.at = 1;
    l.run_time = 5;
    l.body = std::move(body);
    return l;
}

// No lines give no fate at all, rather than an empty JobFate: that is how a job never seen reaches
// the decision. Otherwise the lines are folded in the order given.
std::optional<JobFate> fate_of(std::vector<JournalLine> lines) {
    if (lines.empty()) return std::nullopt;
    JobFate f;
    for (const auto& l : lines) fold_line(f, l);
    return f;
}

}  // namespace

TEST(JobDecision, EachFateGivesOneActionWithWhatItNeeds) {
    using P = PrintStep;
    const nlohmann::ordered_json printed = {{"fiscalNumber", "42"}, {"outcome", "printed"}};
    // The same Begun step as old_begun plus a counter reading. That reading alone turns the
    // decision from SettleCutOff into AwaitCounter.
    JournalLine counted = step(P::Begun);
    counted.counter_before = "41";
    counted.counter_field = "bt";
    counted.printer_id = "ABC";
    JournalLine old_begun = step(P::Begun);  // an earlier version's: no process named
    // Members a row leaves out stay null or empty. The fields named for an action are compared
    // only when the row expects that action, so a Print row checks nothing but the action.
    struct Case {
        const char* what;
        std::vector<JournalLine> lines;
        JobAction action;
        nlohmann::ordered_json body;           // Report
        std::optional<std::int64_t> failure;   // Report
        std::optional<std::string> counter;    // AwaitCounter, SettleCutOff
        std::optional<std::string> field;
        std::optional<std::string> printer;
        std::string warning;                   // Warn: its beginning
    };
    // What is known of the print decides between Report and Warn. A delivered job with its Printed
    // line is reported again with the same body, but with the Delivered line alone it only warns.
    // After GivenUp the warning says the receipt was printed if a Printed line is there, and that
    // it may have been if the print was uncertain.
    const std::vector<Case> cases = {
        {"never seen", {}, JobAction::Print},
        {"refused before it printed", {old_begun, step(P::Failed)}, JobAction::Print},
        {"printed", {old_begun, step(P::Printed, printed)}, JobAction::Report, printed},
        {"printed, its report failed", {old_begun, step(P::Printed, printed), step(P::Undelivered)}, JobAction::Report,
         printed, 5},
        {"printed, the body lost", {old_begun, step(P::Printed)}, JobAction::Report,
         nlohmann::ordered_json{{"fiscalNumber", nullptr}, {"outcome", "printed"}}},
        {"delivered", {old_begun, step(P::Printed, printed), step(P::Delivered)}, JobAction::Report, printed},
        {"given up", {old_begun, step(P::Printed, printed), step(P::GivenUp)}, JobAction::Warn, nullptr, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, "Zlecenie paragonu P/7 wróciło, ale ten paragon już wydrukowano"},
        {"may have printed, given up", {old_begun, step(P::Uncertain), step(P::GivenUp)}, JobAction::Warn, nullptr,
         std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "Zlecenie paragonu P/7 wróciło, ale ten paragon mógł się już wydrukować"},
        {"only its delivery readable", {step(P::Delivered)}, JobAction::Warn, nullptr, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, "Zlecenie paragonu P/7 wróciło, ale ten paragon mógł"},
        {"cut off, nothing read before", {old_begun}, JobAction::SettleCutOff},
        {"cut off, the counter read before", {counted}, JobAction::AwaitCounter, nullptr, std::nullopt, "41", "bt", "ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const JobDecision d = decide_listed_job(fate_of(c.lines), "P/7");
        EXPECT_EQ(d.action, c.action);
        if (c.action == JobAction::Report) {
            EXPECT_EQ(d.report_body, c.body);
            EXPECT_EQ(d.first_failure_run, c.failure);
        }
        if (c.action == JobAction::AwaitCounter || c.action == JobAction::SettleCutOff) {
            // Stops the test here, as the lines below dereference cut_off. For SettleCutOff the
            // three expected values are empty, so the row also proves that no reading is made up.
            ASSERT_TRUE(d.cut_off);
            EXPECT_EQ(d.cut_off->job_id, "j");
            EXPECT_EQ(d.cut_off->counter_before, c.counter);
            EXPECT_EQ(d.cut_off->counter_field, c.field);
            EXPECT_EQ(d.cut_off->printer_id, c.printer);
        }
        // Only the beginning is compared, so the rest of the text may change without touching the
        // table.
        if (c.action == JobAction::Warn) EXPECT_TRUE(d.warning.starts_with(c.warning)) << d.warning;
    }
}

// A print under way in this process, or in another copy that still runs, is left alone.
TEST(JobDecision, APrintUnderWayIsLeftAlone) {
    JournalLine begun = step(PrintStep::Begun);
    begun.by = this_process();
    auto fate = fate_of({begun});
    // Folding lines does not set this flag, so the test sets it by hand. With the same Begun line
    // by this process, true gives Skip and false gives SettleCutOff: the process named in the line
    // is not enough to count the print as under way.
    fate->printing_here = true;
    EXPECT_EQ(decide_listed_job(fate, "P/7").action, JobAction::Skip);
    fate->printing_here = false;
    EXPECT_EQ(decide_listed_job(fate, "P/7").action, JobAction::SettleCutOff);
}
