// The journal's line codec on fixed lines, this version's and earlier ones', the steps an attempt
// may take, and the program's own clock, which only time that passed moves.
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
        {"a counter read again for a print under way, naming its attempt",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"begun","at":1700000000,"counter_before":"42",)"
         R"("program_time":12,"by":{"boot":"b","pid":7,"start":9},"attempt":"0f1e2d3c4b5a6978-3","reading":1})",
         true, PrintStep::Begun, 12, std::nullopt, std::nullopt},
        {"a person's check naming the warning of an attempt",
         R"({"job_id":"j-1","receipt_number":"P/1","step":"checked","at":1700000004,"program_time":15,)"
         R"("attempt":"0f1e2d3c4b5a6978-3","checks":"uncertain"})",
         true, PrintStep::Checked, 15, std::nullopt, std::nullopt},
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

// What may follow, per attempt: a new attempt only where the job may print, a reading again only
// for this process's own print, an outcome only once and never over another running copy's print, a
// report step only for a report not yet settled, a check only of a warning that stands.
TEST(AttemptSteps, EachAttemptAllowsOnlyItsOwnNextSteps) {
    using P = PrintStep;
    const std::vector<P> all = {P::Begun, P::Printed, P::Failed, P::Uncertain, P::Undelivered, P::Delivered, P::GivenUp, P::Checked};
    auto of = [](std::vector<PrintStep> steps, bool here = false, bool elsewhere = false) {
        JobFate f;
        for (PrintStep s : steps) {
            JournalLine l = line(s, s == P::Failed || s == P::Uncertain ? std::optional(JobWarning{FOOTER_WARNING, "?"}) : std::nullopt);
            l.attempt = "a";
            fold_line(f, l);
        }
        f.attempts["a"].printing_here = here;
        f.attempts["a"].printing_elsewhere = elsewhere;
        settle_view(f);
        return f;
    };
    struct Row {
        const char* what;
        std::optional<JobFate> job;
        std::vector<PrintStep> allowed;  // for attempt "a"
        std::vector<PrintStep> allowed_new;  // for a new attempt of the job
    };
    const std::vector<Row> rows = {
        {"nothing on record", std::nullopt, {P::Begun, P::Printed, P::Failed, P::Uncertain, P::GivenUp},
         {P::Begun, P::Printed, P::Failed, P::Uncertain, P::GivenUp}},
        {"under way here", of({P::Begun}, true), {P::Begun, P::Printed, P::Failed, P::Uncertain}, {}},
        {"under way in another copy that runs", of({P::Begun}, false, true), {}, {}},
        {"cut off", of({P::Begun}), {P::Printed, P::Failed, P::Uncertain}, {}},
        {"refused, with a warning", of({P::Begun, P::Failed}), {P::Checked}, {P::Begun, P::Failed}},
        {"printed", of({P::Begun, P::Printed}), {P::Undelivered, P::Delivered, P::GivenUp}, {}},
        {"may have printed, with a warning", of({P::Begun, P::Uncertain}), {P::Undelivered, P::Delivered, P::GivenUp, P::Checked}, {}},
        {"delivered", of({P::Begun, P::Printed, P::Delivered}), {}, {}},
        {"given up", of({P::Begun, P::Printed, P::GivenUp}), {}, {}},
    };
    for (const auto& row : rows) {
        for (P step : all) {
            SCOPED_TRACE(std::string(row.what) + ", " + std::string(step_name(step)));
            auto has = [&](const std::vector<P>& v) { return std::find(v.begin(), v.end(), step) != v.end(); };
            EXPECT_EQ(step_allowed(row.job, "a", step), has(row.allowed));
            EXPECT_EQ(step_allowed(row.job, "new", step), has(row.allowed_new));
        }
    }
}

// The fold takes what the file says; a given-up report stays given up whatever comes with it.
TEST(AttemptSteps, AGivenUpReportStaysGivenUp) {
    JobFate f;
    for (PrintStep s : {PrintStep::Begun, PrintStep::Printed, PrintStep::Undelivered}) fold_line(f, line(s));
    EXPECT_EQ(f.state, FateState::Printed);
    EXPECT_TRUE(f.in_outbox());
    fold_line(f, line(PrintStep::GivenUp));
    fold_line(f, line(PrintStep::Delivered));
    EXPECT_EQ(f.state, FateState::GivenUp);
    EXPECT_FALSE(f.may_print());
}

// A warning belongs to its attempt: it outlives a later print of the job, keeps the job on record,
// is checked once and only while it stands, and a file rewritten from the fates keeps it.
TEST(AttemptSteps, AWarningStandsUntilACheckNamesItAndSurvivesARewrite) {
    auto refold = [](const JobFate& f) {
        JobFate again;
        for (const auto& l : lines_of(f)) fold_line(again, l);
        return again;
    };
    auto named = [](JournalLine l, const char* attempt) {
        l.attempt = attempt;
        return l;
    };
    JobFate f;
    EXPECT_FALSE(step_allowed(std::optional(f), "a1", PrintStep::Checked));
    fold_line(f, named(line(PrintStep::Begun), "a1"));
    fold_line(f, named(line(PrintStep::Failed, JobWarning{FOOTER_WARNING, "Stopka."}), "a1"));
    // Ordered again, the job prints: the footer's warning still asks for a look.
    for (PrintStep s : {PrintStep::Begun, PrintStep::Printed, PrintStep::Delivered}) fold_line(f, named(line(s), "a2"));
    EXPECT_TRUE(f.warning_stands());
    EXPECT_FALSE(may_leave_record(f, 1'000'000'000, 10));
    ASSERT_EQ(refold(f).standing_warnings().size(), 1u);
    EXPECT_EQ(refold(f).standing_warnings().front().warning, (JobWarning{FOOTER_WARNING, "Stopka."}));
    EXPECT_FALSE(step_allowed(std::optional(f), "a2", PrintStep::Checked, std::string(FOOTER_WARNING)));
    EXPECT_TRUE(step_allowed(std::optional(f), "a1", PrintStep::Checked, std::string(FOOTER_WARNING)));
    JournalLine checked = named(line(PrintStep::Checked), "a1");
    checked.checks = FOOTER_WARNING;
    fold_line(f, checked);
    EXPECT_FALSE(f.warning_stands());
    EXPECT_FALSE(step_allowed(std::optional(f), "a1", PrintStep::Checked, std::string(FOOTER_WARNING)));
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

// Copies that follow each other's time keep one time, the later one's, and a copy's catching up
// on a planted line never raises what the other believes: followed back and forth however often,
// neither runs ahead of what truly passed by more than the slack.
TEST(ProgramClockTest, CopiesFollowingEachOtherKeepOneTimeAndNeverRatchet) {
    const MonoTime t0{std::chrono::hours(1)};
    ProgramClock ahead, behind;
    ahead.start(36'000, t0);
    behind.start(0, t0);
    behind.follow(ahead.passed(t0), ahead.now(t0), t0);
    EXPECT_EQ(behind.now(t0), 36'000);
    EXPECT_EQ(behind.now(t0 + std::chrono::seconds(50)), ahead.now(t0 + std::chrono::seconds(50)));
    // Another copy's line the following copy believes now: it is no longer beyond belief.
    EXPECT_EQ(behind.believed(36'100, t0), 36'100);
    // Behind, a copy is not followed back.
    ahead.follow(0, 0, t0);
    EXPECT_EQ(ahead.now(t0), 36'000);
    // A planted line far ahead: each catches up to its slack, and following each other moves
    // neither further.
    for (int i = 0; i < 100; ++i) {
        ahead.catch_up(400'000'000, t0);
        behind.follow(ahead.passed(t0), ahead.now(t0), t0);
        behind.catch_up(400'000'000, t0);
        ahead.follow(behind.passed(t0), behind.now(t0), t0);
    }
    EXPECT_EQ(ahead.now(t0), 36'000 + PROGRAM_TIME_SLACK);
    EXPECT_EQ(behind.now(t0), 36'000 + PROGRAM_TIME_SLACK);
    EXPECT_EQ(ahead.passed(t0), 36'000);
    // A time past any real sum is followed only as far as the ceiling.
    ProgramClock c;
    c.start(0, t0);
    c.follow(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), t0);
    EXPECT_EQ(c.passed(t0), PROGRAM_TIME_CEILING);
}

namespace {

const std::string PREFIX_A = "00000000000000aa";
const std::string PREFIX_B = "00000000000000bb";

std::string name_of(const std::string& prefix, int count) { return prefix + "-" + std::to_string(count); }

}  // namespace

// What a rewrite closes: of each process every count up to the highest it read but those it
// kept, names of another form one by one, never a job's own names; the union of two sets closes
// what either does.
TEST(ClosedAttemptsTest, ClosesCountsUpToTheHighestButTheKeptAndJoinsAsAUnion) {
    ClosedAttempts a;
    a.close_counts(PREFIX_A, 9, {3, 4, 8, 12});
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(a.closes(name_of(PREFIX_A, n)), n != 3 && n != 4 && n != 8 && n != 10) << n;
    EXPECT_FALSE(a.closes(name_of(PREFIX_B, 1)));
    a.close(NOT_BEGUN_ATTEMPT);
    a.close(UNNAMED_ATTEMPT);
    a.close("legacy-12-34-boot@1700000000");
    EXPECT_FALSE(a.closes(NOT_BEGUN_ATTEMPT));
    EXPECT_FALSE(a.closes(UNNAMED_ATTEMPT));
    EXPECT_TRUE(a.closes("legacy-12-34-boot@1700000000"));
    // A name not quite of the program's form is a name of its own, not a count.
    a.close(PREFIX_B + "-07");
    EXPECT_TRUE(a.closes(PREFIX_B + "-07"));
    EXPECT_FALSE(a.closes(name_of(PREFIX_B, 7)));

    ClosedAttempts b;
    b.close(name_of(PREFIX_A, 3));
    b.close(name_of(PREFIX_A, 10));
    ClosedAttempts ab = a, ba = b;
    EXPECT_TRUE(ab.join(b));
    EXPECT_TRUE(ba.join(a));
    EXPECT_EQ(ab, ba);
    EXPECT_FALSE(ab.join(b));
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(ab.closes(name_of(PREFIX_A, n)), n != 4 && n != 8) << n;
    // Ranges that touch are one range: the same set is written one way, whatever built it.
    ClosedAttempts one_by_one;
    for (int n : {2, 1, 3}) one_by_one.close(name_of(PREFIX_A, n));
    ClosedAttempts at_once;
    at_once.close_counts(PREFIX_A, 3, {});
    EXPECT_EQ(one_by_one, at_once);
}

// On a line the set reads back as it was written, in as many lines as it needs, each short enough
// for the record; a set garbled anywhere is no line of the record, never another set.
TEST(ClosedAttemptsTest, ASetOnALineReadsBackWholeAndAGarbledOneIsNoLine) {
    ClosedAttempts many;
    for (int p = 0; p < 3000; ++p) {
        char prefix[17];
        std::snprintf(prefix, sizeof prefix, "%016x", p * 7919 + 1);
        many.close_counts(prefix, 50, {7, 20});
    }
    many.close("legacy-1-2-boot@1");
    const auto lines = lines_closing(many, 1'700'000'000, 99);
    ASSERT_GT(lines.size(), 1u);
    ClosedAttempts read;
    for (const auto& l : lines) {
        const std::string text = encode_journal_line(l);
        EXPECT_LE(text.size(), JOURNAL_LINE_LIMIT);
        auto decoded = decode_journal_line(std::string_view(text).substr(0, text.size() - 1));
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_TRUE(decoded->line.closes);
        EXPECT_TRUE(decoded->line.job_id.empty());
        read.join(*decoded->line.closes);
    }
    EXPECT_EQ(read, many);

    ClosedAttempts small;
    small.close_counts(PREFIX_A, 12, {5});
    small.close("legacy-1-2-boot@1");
    const std::string text = encode_journal_line(lines_closing(small, 1'700'000'000, 99).front());
    const std::size_t from = text.find("\"closes\"");
    ASSERT_NE(from, std::string::npos);
    for (std::size_t at = from; at + 2 < text.size(); ++at) {
        for (char other : {'0', '1', '9', 'a', '-', ',', '"', ' '}) {
            if (text[at] == other) continue;
            std::string garbled = text.substr(0, text.size() - 1);
            garbled[at] = other;
            auto decoded = decode_journal_line(garbled);
            if (decoded && decoded->line.closes) EXPECT_EQ(*decoded->line.closes, small) << garbled;
        }
    }
}
