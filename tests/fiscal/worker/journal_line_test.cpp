// The journal's line codec on fixed lines, this version's and earlier ones', the table of the
// steps a job may take, and the program's own clock, which only time that passed moves.
#include <gtest/gtest.h>

#include "fiscal/worker/job_fate.h"
#include "fiscal/worker/journal_line.h"
#include "fiscal/worker/program_clock.h"

using namespace orlenta;

namespace {

JournalLine line(PrintStep step, std::optional<JobWarning> warning = std::nullopt) {
    JournalLine l;
    l.job_id = "j";
    l.step = step;
    l.at = 1;
    l.run_time = 1;
    l.warning = std::move(warning);
    return l;
}

}  // namespace

TEST(JournalLine, FixedLinesOfEveryVersionReadAndThisVersionsAreWrittenByteForByte) {
    struct Case {
        const char* what;
        std::string text;
        bool written_so;  // this version writes the line exactly so
        PrintStep step;
        std::optional<std::int64_t> run_time;
        std::optional<std::string> counter_field;
        std::optional<std::string> printer_id;
    };
    const std::vector<Case> cases = {
        {"a begun line with the counter's field and printer",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"begun","at":1700000000,"counter_before":"41",)"
         R"("counter_field":"bt","printer":"ABC123","program_time":12,"by":{"boot":"b","pid":7,"start":9}})",
         true, PrintStep::Begun, 12, "bt", "ABC123"},
        {"a begun line of the version before: a counter, no field",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"begun","at":1700000000,"counter_before":"41",)"
         R"("program_time":12,"by":{"boot":"b","pid":7,"start":9}})",
         true, PrintStep::Begun, 12, std::nullopt, std::nullopt},
        {"a printed line with its report",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"printed","at":1700000001,)"
         R"("body":{"fiscalNumber":"42","outcome":"printed"},"program_time":13})",
         true, PrintStep::Printed, 13, std::nullopt, std::nullopt},
        {"an older version's line: a date, no time of the program's own",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"given_up","at":1700000002})", true, PrintStep::GivenUp,
         std::nullopt, std::nullopt, std::nullopt},
        {"an uncertain line with the warning it raised",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"uncertain","at":1700000003,)"
         R"("body":{"error":"Sprawdz P/1.","outcome":"failed"},"program_time":14,)"
         R"("warning":{"kind":"uncertain","text":"Sprawdz P/1."}})",
         true, PrintStep::Uncertain, 14, std::nullopt, std::nullopt},
        {"a person's check of the warning",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"checked","at":1700000004,"program_time":15})", true,
         PrintStep::Checked, 15, std::nullopt, std::nullopt},
        {"keys in another order, a time that cannot be read",
         R"({"step":"undelivered","at":"wczoraj","job_id":"j-1"})", false, PrintStep::Undelivered, std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = decode_journal_line(c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->line.job_id, "j-1");
        EXPECT_EQ(read->line.step, c.step);
        EXPECT_EQ(read->line.run_time, c.run_time);
        EXPECT_EQ(read->line.counter_field, c.counter_field);
        EXPECT_EQ(read->line.printer_id, c.printer_id);
        if (c.written_so) EXPECT_EQ(encode_journal_line(read->line), c.text + "\n");
        EXPECT_EQ(read->line.warning.has_value(), c.text.find("warning") != std::string::npos);
    }
    // A warning that does not say its kind and text is no warning; the line still counts.
    auto half = decode_journal_line(R"({"job_id":"j-1","step":"failed","warning":{"text":"?"}})");
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->line.warning);
    for (const char* bad : {R"({"job_id":"j-1","step":"reprinted"})", R"({"step":"begun"})", R"({"job_id":7,"step":"begun"})",
                            "[]", "{\"job_id\":\"j"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_journal_line(bad));
    }
}

// The top of the signed range is read and believed only up to the slack; past it, the time is not
// read at all and the line counts as of now.
TEST(JournalLine, APlantedProgramTimeCannotOverflowAnySum) {
    ProgramClock clock;
    clock.start(0, MonoTime{});
    for (const char* planted : {"9223372036854775807", "18446744073709551615"}) {
        SCOPED_TRACE(planted);
        auto read = decode_journal_line(std::string(R"({"job_id":"j","step":"begun","at":1,"program_time":)") + planted + "}");
        ASSERT_TRUE(read);
        if (read->line.run_time) EXPECT_EQ(clock.believed(*read->line.run_time, MonoTime{}), PROGRAM_TIME_SLACK);
        EXPECT_EQ(read->line.run_time.has_value(), std::string(planted).size() == 19);
    }
}

TEST(JobFateTable, EachStateAllowsOnlyItsOwnNextSteps) {
    using S = FateState;
    using P = PrintStep;
    struct Row {
        std::optional<FateState> state;
        std::vector<PrintStep> allowed;
    };
    const std::vector<Row> table = {
        {std::nullopt, {P::Begun, P::Printed, P::Failed, P::Uncertain, P::GivenUp}},
        {S::Begun, {P::Printed, P::Failed, P::Uncertain, P::Checked}},
        {S::Failed, {P::Begun, P::Failed, P::GivenUp, P::Checked}},
        {S::Printed, {P::Undelivered, P::Delivered, P::GivenUp, P::Checked}},
        {S::Uncertain, {P::Undelivered, P::Delivered, P::GivenUp, P::Checked}},
        {S::Delivered, {P::Checked}},
        {S::GivenUp, {P::Checked}},
    };
    for (const auto& row : table) {
        for (P step :
             {P::Begun, P::Printed, P::Failed, P::Uncertain, P::Undelivered, P::Delivered, P::GivenUp, P::Checked}) {
            const bool expected = std::find(row.allowed.begin(), row.allowed.end(), step) != row.allowed.end();
            EXPECT_EQ(step_allowed(row.state, step), expected)
                << (row.state ? static_cast<int>(*row.state) : -1) << " " << step_name(step);
        }
    }
}

// The fold takes what the file says; the state follows the last step, and a given-up report stays
// given up whatever follows.
TEST(JobFateTable, TheFoldFollowsTheLinesAndKeepsAGivenUpReportGivenUp) {
    JobFate f;
    for (PrintStep s : {PrintStep::Begun, PrintStep::Printed, PrintStep::Undelivered}) fold_line(f, line(s));
    EXPECT_EQ(f.state, FateState::Printed);
    EXPECT_TRUE(f.in_outbox());
    fold_line(f, line(PrintStep::GivenUp));
    fold_line(f, line(PrintStep::Delivered));
    EXPECT_EQ(f.state, FateState::GivenUp);
    EXPECT_FALSE(f.may_print());
}

// A job's warning is part of its fate: it outlives the outcome that raised it, keeps the job on
// record, is checked once and only while it stands, and a file rewritten from the fates keeps it.
TEST(JobFateTable, AWarningStandsUntilItIsCheckedAndSurvivesARewrite) {
    auto refold = [](const JobFate& f) {
        JobFate again;
        for (const auto& l : lines_of(f)) fold_line(again, l);
        return again;
    };
    JobFate f;
    EXPECT_FALSE(step_allowed(std::optional(f), PrintStep::Checked));
    fold_line(f, line(PrintStep::Begun));
    fold_line(f, line(PrintStep::Failed, JobWarning{FOOTER_WARNING, "Stopka."}));
    // Ordered again, the job prints: the footer's warning still asks for a look.
    for (PrintStep s : {PrintStep::Begun, PrintStep::Printed, PrintStep::Delivered}) fold_line(f, line(s));
    EXPECT_TRUE(f.warning_stands());
    EXPECT_FALSE(may_leave_record(f, 1'000'000'000, 10));
    EXPECT_EQ(refold(f).warning, (JobWarning{FOOTER_WARNING, "Stopka."}));
    EXPECT_TRUE(refold(f).warning_stands());
    EXPECT_TRUE(step_allowed(std::optional(f), PrintStep::Checked));
    fold_line(f, line(PrintStep::Checked));
    EXPECT_FALSE(f.warning_stands());
    EXPECT_FALSE(step_allowed(std::optional(f), PrintStep::Checked));
    EXPECT_TRUE(may_leave_record(f, 1'000'000'000, 10));
    EXPECT_FALSE(refold(f).warning_stands());
    EXPECT_EQ(refold(f).state, FateState::Delivered);
}

// Only time that passed moves the clock: a stated time further ahead is believed only up to what
// this run can account for, however many lines state it.
TEST(ProgramClockTest, OnlyTimeThatPassedMovesIt) {
    ProgramClock clock;
    const MonoTime t0{std::chrono::hours(1)};
    clock.start(1000, t0);
    EXPECT_EQ(clock.now(t0 + std::chrono::seconds(30)), 1030);
    for (int i = 0; i < 1000; ++i) clock.catch_up(400'000'000, t0);
    EXPECT_EQ(clock.now(t0), 1000 + PROGRAM_TIME_SLACK);
    EXPECT_EQ(clock.believed(400'000'000, t0 + std::chrono::seconds(10)), 1000 + 10 + PROGRAM_TIME_SLACK);
    // A stored time past any real sum is not believed at all.
    ProgramClock planted;
    planted.start(std::numeric_limits<std::int64_t>::max(), t0);
    EXPECT_EQ(planted.now(t0), 0);
    EXPECT_EQ(planted.mono_of(-5, t0), t0 - std::chrono::seconds(5));
}
