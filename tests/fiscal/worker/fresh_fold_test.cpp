// The fresh record a person's check starts: a merge of the lines of every source, each joining the
// print attempt it names, so that no order of lines, and no line read twice, changes the record;
// and when the stories do not fit, those nothing vouches for make room first.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "fiscal/worker/fresh_fold.h"

using namespace orlenta;
using namespace orlenta::journal_internal;

namespace {

const ProcessIdentity THIS_COPY{"boot", 101, 1};
const ProcessIdentity OTHER_COPY{"boot", 202, 2};
const JobWarning FOOTER{FOOTER_WARNING, "Stopka nadal ma NIP innego nabywcy."};
const JobWarning UNSURE{UNCERTAIN_WARNING, "Drukarka nie potwierdzila konca paragonu."};

JournalLine step(PrintStep s, const std::string& attempt, std::optional<ProcessIdentity> by = std::nullopt,
                 std::optional<JobWarning> warning = std::nullopt, std::string job = "j-1") {
    JournalLine l;
    l.job_id = std::move(job);
    l.receipt_number = "P/" + l.job_id;
    l.step = s;
    l.at = 1'700'000'000;
    l.by = by;
    l.warning = std::move(warning);
    l.attempt = attempt;
    if (s == PrintStep::Printed) l.body = {{"fiscalNumber", "42"}, {"outcome", "printed"}};
    return l;
}

JournalLine check(const std::string& attempt, const JobWarning& w) {
    JournalLine l = step(PrintStep::Checked, attempt);
    l.checks = w.kind;
    return l;
}

DecodedLine decoded(const JournalLine& l) { return DecodedLine{l, true, true, std::nullopt}; }

// The fold of the file's lines with what a run knew, as memory held it or as the run's file kept it.
JobFate folded(const std::vector<JournalLine>& on_file, const std::vector<JournalLine>& knew, bool from_memory) {
    FreshFold fold(100, 1'700'000'100);
    for (const auto& l : on_file) fold.file_line(decoded(l), 0);
    if (from_memory) {
        std::map<std::string, JobFate> memory;
        for (const auto& l : knew) fold_line(memory[l.job_id], l);
        fold.known_fates(memory, {});
    } else {
        for (const auto& l : knew) fold.known_file_line(decoded(l), true);
    }
    return fold.fates().at("j-1");
}

bool same_story(const JobFate& a, const JobFate& b) {
    if (a.attempts.size() != b.attempts.size() || a.receipt_number != b.receipt_number) return false;
    for (const auto& [id, x] : a.attempts)
        if (!b.attempts.count(id) || !x.same_fold(b.attempts.at(id))) return false;
    // What the job's view says follows from the attempts alone.
    return a.attempt == b.attempt && a.state == b.state && a.reported == b.reported && a.may_print() == b.may_print() &&
           a.body == b.body && a.in_outbox() == b.in_outbox() && a.standing_warnings().size() == b.standing_warnings().size();
}

}  // namespace

TEST(FreshFold, EverySourceJoinsTheAttemptItsLinesName) {
    using P = PrintStep;
    struct Row {
        const char* what;
        std::vector<JournalLine> on_file;
        std::vector<JournalLine> knew;
        FateState state;
        std::optional<ProcessIdentity> begun_by;
        bool may_print;
        std::optional<JobWarning> standing;
    };
    const std::vector<Row> rows = {
        {"another copy began the job after this copy recorded it refused",
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1"), step(P::Begun, "b1", OTHER_COPY)},
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1")},
         FateState::Begun, OTHER_COPY, false, std::nullopt},
        {"another copy began the job after this copy refused it without a print begun",
         {step(P::Failed, "a0"), step(P::Begun, "b1", OTHER_COPY)},
         {step(P::Failed, "a0")},
         FateState::Begun, OTHER_COPY, false, std::nullopt},
        {"another copy raised a new warning after this copy's check of its own",
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1", {}, FOOTER), check("a1", FOOTER),
          step(P::Begun, "b1", OTHER_COPY), step(P::Uncertain, "b1", {}, UNSURE)},
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1", {}, FOOTER), check("a1", FOOTER)},
         FateState::Uncertain, OTHER_COPY, false, UNSURE},
        {"this copy's older print, after another copy's later one was refused",
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1"), step(P::Begun, "b1", OTHER_COPY), step(P::Failed, "b1")},
         {step(P::Begun, "a1", THIS_COPY)},
         FateState::Failed, OTHER_COPY, true, std::nullopt},
        {"what the file lost of this copy's print",
         {step(P::Begun, "a1", THIS_COPY)},
         {step(P::Begun, "a1", THIS_COPY), step(P::Printed, "a1"), step(P::Delivered, "a1")},
         FateState::Delivered, THIS_COPY, false, std::nullopt},
        {"a check of the warning on file that the file lost",
         {step(P::Begun, "a1", THIS_COPY), step(P::Uncertain, "a1", {}, UNSURE)},
         {step(P::Begun, "a1", THIS_COPY), step(P::Uncertain, "a1", {}, UNSURE), check("a1", UNSURE)},
         FateState::Uncertain, THIS_COPY, false, std::nullopt},
        {"a job the file lost altogether", {}, {step(P::Begun, "a1", THIS_COPY), step(P::Printed, "a1")},
         FateState::Printed, THIS_COPY, false, std::nullopt},
        {"a receipt this copy saw print, on a file that went on with another copy's print refused",
         {step(P::Begun, "b1", OTHER_COPY), step(P::Failed, "b1")},
         {step(P::Begun, "a1", THIS_COPY), step(P::Printed, "a1")},
         FateState::Printed, THIS_COPY, false, std::nullopt},
        {"a print begun again after a refusal, the file cut back to the refusal",
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1")},
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1"), step(P::Begun, "a2", THIS_COPY), step(P::Printed, "a2")},
         FateState::Printed, THIS_COPY, false, std::nullopt},
        {"the same, printed by another copy that still runs",
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1")},
         {step(P::Begun, "b2", OTHER_COPY), step(P::Printed, "b2"), step(P::Undelivered, "b2")},
         FateState::Printed, OTHER_COPY, false, std::nullopt},
        {"a warning of an earlier attempt outlives a later print",
         {step(P::Begun, "a1", THIS_COPY), step(P::Failed, "a1", {}, FOOTER)},
         {step(P::Begun, "a2", THIS_COPY), step(P::Printed, "a2"), step(P::Delivered, "a2")},
         FateState::Delivered, THIS_COPY, false, FOOTER},
    };
    for (const auto& row : rows) {
        for (const bool from_memory : {true, false}) {
            for (const bool swapped : {false, true}) {
                SCOPED_TRACE(std::string(row.what) + (from_memory ? ", known in memory" : ", known from the run's file") +
                             (swapped ? ", the sources swapped" : ""));
                const JobFate f = swapped ? folded(row.knew, row.on_file, from_memory) : folded(row.on_file, row.knew, from_memory);
                EXPECT_EQ(f.state, row.state);
                EXPECT_EQ(f.begun_by, row.begun_by);
                EXPECT_EQ(f.may_print(), row.may_print);
                const auto standing = f.standing_warnings();
                EXPECT_EQ(standing.empty() ? std::nullopt : std::optional(standing.front().warning), row.standing);
            }
        }
    }
}

// The merge over every small set of lines: any order of them, and any line twice, gives the same
// story, and the lines a story is written with tell it again.
TEST(FreshFold, NoOrderOfLinesAndNoLineTwiceChangesAStory) {
    using P = PrintStep;
    std::vector<JournalLine> universe;
    for (const std::string a : {"a1", "b1"}) {
        JournalLine again = step(P::Begun, a, a == "a1" ? THIS_COPY : OTHER_COPY);
        again.reading = 1;
        again.counter_before = "8";
        JournalLine late = step(P::Undelivered, a);
        late.run_time = 9;
        for (const auto& l : {step(P::Begun, a, a == "a1" ? THIS_COPY : OTHER_COPY), again, step(P::Printed, a),
                              step(P::Uncertain, a, {}, UNSURE), step(P::Failed, a, {}, FOOTER), step(P::Undelivered, a),
                              late, step(P::Delivered, a), step(P::GivenUp, a), check(a, UNSURE)})
            universe.push_back(l);
    }
    std::size_t sets = 0;
    // Every set of up to four lines, each in every order, and each again with its first line twice.
    std::vector<int> pick;
    std::function<void(std::size_t)> choose = [&](std::size_t from) {
        if (!pick.empty()) {
            ++sets;
            std::vector<int> order = pick;
            std::optional<JobFate> first;
            do {
                JobFate f;
                for (int i : order) fold_line(f, universe[i]);
                if (!first) {
                    first = f;
                    JobFate twice = f;
                    fold_line(twice, universe[order.front()]);
                    EXPECT_TRUE(same_story(twice, *first));
                    JobFate again;
                    for (const auto& l : lines_of(f)) fold_line(again, l);
                    EXPECT_TRUE(same_story(again, f));
                } else {
                    EXPECT_TRUE(same_story(f, *first));
                }
            } while (std::next_permutation(order.begin(), order.end()));
        }
        if (pick.size() == 4) return;
        for (std::size_t i = from; i < universe.size(); ++i) {
            pick.push_back(static_cast<int>(i));
            choose(i + 1);
            pick.pop_back();
        }
    };
    choose(0);
    EXPECT_EQ(sets, 20u + 190u + 1140u + 4845u);
}

// A print's counter read again replaces the reading before it, whichever line comes first.
TEST(FreshFold, ACounterReadAgainStandsOverTheReadingBefore) {
    JournalLine first = step(PrintStep::Begun, "a1", THIS_COPY);
    first.counter_before = "41";
    JournalLine again = first;
    again.counter_before = "42";
    again.reading = 1;
    for (const bool from_memory : {true, false}) {
        for (const auto& [on_file, knew] : {std::pair{first, again}, std::pair{again, first}}) {
            const JobFate f = folded({on_file}, {knew}, from_memory);
            EXPECT_EQ(f.counter_before, "42");
            EXPECT_TRUE(f.unfinished());
        }
    }
}

// Lines of an earlier version name no attempt: each file names them by the last print begun before
// them, so a job refused, printed again and checked reads as it did.
TEST(FreshFold, LinesOfAnEarlierVersionBelongToThePrintBegunBeforeThem) {
    using P = PrintStep;
    auto old = [](PrintStep s, std::optional<JobWarning> w = std::nullopt, std::int64_t at = 1'700'000'000) {
        JournalLine l = step(s, "", s == P::Begun ? std::optional(THIS_COPY) : std::nullopt, std::move(w));
        l.at = at;
        return l;
    };
    JournalLine reread = old(P::Begun);
    reread.counter_before = "7";
    const std::vector<JournalLine> file = {old(P::Begun), old(P::Failed, FOOTER), old(P::Begun, {}, 1'700'000'005), reread,
                                           old(P::Printed), old(P::Undelivered), old(P::Checked)};
    FreshFold fold(100, 1'700'000'100);
    for (const auto& l : file) fold.file_line(decoded(l), 0);
    const JobFate f = fold.fates().at("j-1");
    EXPECT_EQ(f.attempts.size(), 2u);
    EXPECT_EQ(f.state, FateState::Printed);
    EXPECT_EQ(f.counter_before, "7");
    EXPECT_TRUE(f.in_outbox());
    // The check was of the footer's warning, the one raised last.
    EXPECT_FALSE(f.warning_stands());
    // The same begun line in a second file names the same attempt, and what follows it there joins it.
    fold.known_file_line(decoded(file[2]), true);
    fold.known_file_line(decoded(old(P::Delivered)), true);
    EXPECT_EQ(fold.fates().at("j-1").attempts.size(), 2u);
    EXPECT_EQ(fold.fates().at("j-1").state, FateState::Delivered);
}

// Stories nothing vouches for (lines past the note's length) make room before any the note vouches
// for or a run knew; among those, the settled leave first, the oldest first.
TEST(FreshFold, StoriesNothingVouchesForMakeRoomFirst) {
    const std::string long_number(8000, '9');
    const std::vector<PrintStep> delivered = {PrintStep::Begun, PrintStep::Printed, PrintStep::Delivered};
    const std::vector<PrintStep> begun = {PrintStep::Begun};
    // Enough stories of one kind to pass the limit alone.
    const std::size_t filler = FRESH_RECORD_LIMIT / long_number.size() + 10;
    constexpr std::uint64_t VOUCHED_TO = 1000;
    struct Row {
        const char* what;
        bool filler_vouched;
        std::vector<PrintStep> filler_steps;
    };
    const std::vector<Row> rows = {
        {"prints begun past the note's length, never settled", false, begun},
        {"settled stories the note vouches for, older than the rest", true, delivered},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FreshFold fold(100, 1'700'000'100, VOUCHED_TO);
        auto on_file = [&](const std::string& job, const std::vector<PrintStep>& steps, bool vouched) {
            for (PrintStep s : steps) {
                JournalLine l = step(s, "a-" + job, s == PrintStep::Begun ? std::optional(THIS_COPY) : std::nullopt,
                                     std::nullopt, job);
                l.receipt_number = long_number;
                fold.file_line(decoded(l), vouched ? VOUCHED_TO : VOUCHED_TO + 1);
            }
        };
        if (row.filler_vouched)
            for (std::size_t i = 0; i < filler; ++i) on_file("filler-" + std::to_string(i), row.filler_steps, true);
        on_file("cut", begun, true);
        for (const char* job : {"r-1", "r-2", "r-3"}) on_file(job, delivered, true);
        if (!row.filler_vouched)
            for (std::size_t i = 0; i < filler; ++i) on_file("filler-" + std::to_string(i), row.filler_steps, false);
        // A receipt a run saw print and deliver, which the file lost.
        std::map<std::string, JobFate> memory;
        for (PrintStep s : delivered) fold_line(memory["known"], step(s, "k1", THIS_COPY, std::nullopt, "known"));
        fold.known_fates(memory, {});

        const std::string text = fold.text();
        EXPECT_LE(text.size(), FRESH_RECORD_LIMIT);
        EXPECT_GT(fold.left_out(), 0u);
        for (const char* job : {"cut", "r-1", "r-2", "r-3", "known"}) EXPECT_TRUE(fold.fates().count(job)) << job;
        EXPECT_NE(text.find(R"("job_id":"r-3")"), std::string::npos);
    }
}
