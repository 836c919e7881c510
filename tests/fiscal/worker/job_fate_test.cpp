// A record written by the last version, whose lines name no attempt, reads as that version read it:
// every sequence of lines its step table let it write for one job, folded in order by its rule (kept
// here as the reference), gives the same decision when the job is listed again as the attempts this
// version names in them.
#include <gtest/gtest.h>

#include <functional>

#include "fiscal/worker/job_decision.h"
#include "fiscal/worker/job_fate.h"

using namespace orlenta;

namespace {

const ProcessIdentity PRINTER{"boot", 7, 9};
const JobWarning FOOTER{FOOTER_WARNING, "Stopka."};
const JobWarning UNSURE{UNCERTAIN_WARNING, "Sprawdz."};
const nlohmann::ordered_json PRINTED_BODY = {{"fiscalNumber", "42"}, {"outcome", "printed"}};

// The last version's fold: each line moves the job's one story on, a begun line starting it anew.
struct LastVersion {
    std::optional<FateState> state;
    bool begun = false;
    std::optional<std::string> counter;
    std::optional<PrintStep> outcome;
    nlohmann::ordered_json body;
    std::optional<std::int64_t> first_failure;
    std::optional<PrintStep> settled;
    bool reported = false;
    std::optional<JobWarning> warning;
    bool checked = false;

    void fold(const JournalLine& l) {
        if (l.warning) {
            warning = l.warning;
            checked = false;
        }
        switch (l.step) {
            case PrintStep::Begun:
                state = FateState::Begun;
                begun = true;
                counter = l.counter_before;
                outcome.reset();
                body = nullptr;
                first_failure.reset();
                settled.reset();
                break;
            case PrintStep::Printed:
            case PrintStep::Uncertain:
                reported = true;
                [[fallthrough]];
            case PrintStep::Failed:
                state = l.step == PrintStep::Printed ? FateState::Printed : l.step == PrintStep::Uncertain ? FateState::Uncertain : FateState::Failed;
                outcome = l.step;
                body = l.body;
                first_failure.reset();
                settled.reset();
                break;
            case PrintStep::Undelivered:
                reported = true;
                if (!first_failure) first_failure = l.run_time.value_or(0);
                break;
            case PrintStep::Delivered:
            case PrintStep::GivenUp:
                reported = true;
                if (settled != PrintStep::GivenUp) {
                    settled = l.step;
                    state = l.step == PrintStep::GivenUp ? FateState::GivenUp : FateState::Delivered;
                }
                break;
            case PrintStep::Checked:
                if (warning) checked = true;
                break;
        }
    }

    // Its table of what may follow.
    bool allows(PrintStep step) const {
        if (step == PrintStep::Checked) return warning && !checked;
        static const std::map<std::optional<FateState>, std::vector<PrintStep>> TABLE = {
            {std::nullopt, {PrintStep::Begun, PrintStep::Printed, PrintStep::Failed, PrintStep::Uncertain, PrintStep::GivenUp}},
            {FateState::Begun, {PrintStep::Printed, PrintStep::Failed, PrintStep::Uncertain}},
            {FateState::Failed, {PrintStep::Begun, PrintStep::Failed, PrintStep::GivenUp}},
            {FateState::Printed, {PrintStep::Undelivered, PrintStep::Delivered, PrintStep::GivenUp}},
            {FateState::Uncertain, {PrintStep::Undelivered, PrintStep::Delivered, PrintStep::GivenUp}},
            {FateState::Delivered, {}},
            {FateState::GivenUp, {}},
        };
        const auto& row = TABLE.at(state);
        return std::find(row.begin(), row.end(), step) != row.end();
    }

    // What a pass did with the job listed again, no process running.
    JobAction action() const {
        if (settled == PrintStep::GivenUp) return JobAction::Warn;
        if (state == FateState::Begun && begun) return counter ? JobAction::AwaitCounter : JobAction::SettleCutOff;
        if (!reported && (!state || state == FateState::Failed)) return JobAction::Print;
        if (outcome == PrintStep::Printed || outcome == PrintStep::Uncertain) return JobAction::Report;
        return JobAction::Warn;
    }
};

JournalLine line(PrintStep step) {
    JournalLine l;
    l.job_id = "j";
    l.receipt_number = "P/1";
    l.step = step;
    l.at = 1'700'000'000;
    l.run_time = 5;
    return l;
}

}  // namespace

TEST(EarlierVersionsRecord, EveryStoryItCouldWriteReadsAsItDid) {
    // What the last version wrote at each step: a print begun, the counter read again, each outcome
    // (a refusal with the footer's warning too), a report's fate, a check.
    std::vector<std::pair<const char*, JournalLine>> choices;
    JournalLine begun = line(PrintStep::Begun);
    begun.by = PRINTER;
    begun.counter_before = "41";
    JournalLine again = begun;
    again.counter_before = "42";
    JournalLine printed = line(PrintStep::Printed);
    printed.body = PRINTED_BODY;
    JournalLine footer = line(PrintStep::Failed);
    footer.warning = FOOTER;
    JournalLine unsure = line(PrintStep::Uncertain);
    unsure.body = nlohmann::ordered_json{{"error", "?"}, {"outcome", "failed"}};
    unsure.warning = UNSURE;
    for (const auto& c : std::vector<std::pair<const char*, JournalLine>>{
             {"begun", begun}, {"read again", again}, {"printed", printed}, {"refused", line(PrintStep::Failed)},
             {"refused, footer", footer}, {"uncertain", unsure}, {"undelivered", line(PrintStep::Undelivered)},
             {"delivered", line(PrintStep::Delivered)}, {"given up", line(PrintStep::GivenUp)}, {"checked", line(PrintStep::Checked)}})
        choices.push_back(c);

    std::size_t stories = 0;
    std::vector<const char*> said;
    std::vector<JournalLine> written;
    std::function<void(const LastVersion&)> walk = [&](const LastVersion& last) {
        if (!written.empty()) {
            ++stories;
            JobFate now;
            LegacyAttempts names;
            for (JournalLine l : written) {
                names.name(l);
                fold_line(now, l);
            }
            std::string story;
            for (const char* s : said) story += std::string(s) + ", ";
            SCOPED_TRACE(story);
            const JobDecision d = decide_listed_job(now, "P/1");
            EXPECT_EQ(d.action, last.action());
            EXPECT_EQ(now.may_print(), last.action() == JobAction::Print);
            if (d.action == JobAction::Report) EXPECT_EQ(d.report_body, last.body.is_null() ? d.report_body : last.body);
            if (d.cut_off) EXPECT_EQ(d.cut_off->counter_before, last.counter);
            // A warning the last version showed is shown; one it let a later warning replace still is.
            if (last.warning && !last.checked) EXPECT_TRUE(now.warning_stands());
        }
        if (written.size() == 7) return;
        for (const auto& [name, l] : choices) {
            const std::string what = name;
            const bool read_again = what == "read again";
            if (read_again ? last.state != FateState::Begun : !last.allows(l.step)) continue;
            // A warning came only with the outcome of a print under way.
            if (l.warning && last.state != FateState::Begun) continue;
            LastVersion next = last;
            next.fold(l);
            written.push_back(l);
            said.push_back(name);
            walk(next);
            written.pop_back();
            said.pop_back();
        }
    };
    walk(LastVersion{});
    EXPECT_GT(stories, 1000u);  // the walk went through the table
}
