// The fresh record a person's check starts: what a run knew joins a job's story on file only where
// it continues that story (the same print, the same warning), whether the run's knowledge comes
// from memory or from the file it left; and when the stories do not fit, those nothing vouches for
// make room first.
#include <gtest/gtest.h>

#include "fiscal/worker/fresh_fold.h"

using namespace orlenta;
using namespace orlenta::journal_internal;

namespace {

const ProcessIdentity THIS_COPY{"boot", 101, 1};
const ProcessIdentity OTHER_COPY{"boot", 202, 2};
const JobWarning FOOTER{FOOTER_WARNING, "Stopka nadal ma NIP innego nabywcy."};
const JobWarning UNSURE{UNCERTAIN_WARNING, "Drukarka nie potwierdzila konca paragonu."};

JournalLine step(PrintStep s, std::optional<ProcessIdentity> by = std::nullopt, std::optional<JobWarning> warning = std::nullopt,
                 std::string job = "j-1") {
    JournalLine l;
    l.job_id = std::move(job);
    l.receipt_number = "P/" + l.job_id;
    l.step = s;
    l.at = 1'700'000'000;
    l.by = by;
    l.warning = std::move(warning);
    return l;
}

DecodedLine decoded(const JournalLine& l) { return DecodedLine{l, true, true, std::nullopt}; }

// The fold of the file's lines with what a run knew, as memory held it or as the run's file kept it.
JobFate folded(const std::vector<JournalLine>& on_file, const std::vector<JournalLine>& knew, bool from_memory) {
    FreshFold fold(100);
    for (const auto& l : on_file) fold.file_line(decoded(l), 0);
    if (from_memory) {
        std::map<std::string, JobFate> memory;
        for (const auto& l : knew) fold_line(memory[l.job_id], l);
        fold.known_fates(memory);
    } else {
        for (const auto& l : knew) fold.known_file_line(decoded(l), true);
        fold.end_of_known();
    }
    return fold.fates().at("j-1");
}

}  // namespace

TEST(FreshFold, WhatARunKnewJoinsOnlyTheStoryItContinues) {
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
         {step(P::Begun, THIS_COPY), step(P::Failed), step(P::Begun, OTHER_COPY)},
         {step(P::Begun, THIS_COPY), step(P::Failed)},
         FateState::Begun, OTHER_COPY, false, std::nullopt},
        {"another copy began the job after this copy refused it without a print begun",
         {step(P::Failed), step(P::Begun, OTHER_COPY)},
         {step(P::Failed)},
         FateState::Begun, OTHER_COPY, false, std::nullopt},
        {"another copy raised a new warning after this copy's check of its own",
         {step(P::Begun, THIS_COPY), step(P::Failed, {}, FOOTER), step(P::Checked), step(P::Begun, OTHER_COPY),
          step(P::Uncertain, {}, UNSURE)},
         {step(P::Begun, THIS_COPY), step(P::Failed, {}, FOOTER), step(P::Checked)},
         FateState::Uncertain, OTHER_COPY, false, UNSURE},
        {"this copy's older print, after another copy's later one was refused",
         {step(P::Begun, THIS_COPY), step(P::Failed), step(P::Begun, OTHER_COPY), step(P::Failed)},
         {step(P::Begun, THIS_COPY)},
         FateState::Failed, OTHER_COPY, true, std::nullopt},
        {"what the file lost of this copy's print",
         {step(P::Begun, THIS_COPY)},
         {step(P::Begun, THIS_COPY), step(P::Printed), step(P::Delivered)},
         FateState::Delivered, THIS_COPY, false, std::nullopt},
        {"a check of the warning on file that the file lost",
         {step(P::Begun, THIS_COPY), step(P::Uncertain, {}, UNSURE)},
         {step(P::Begun, THIS_COPY), step(P::Uncertain, {}, UNSURE), step(P::Checked)},
         FateState::Uncertain, THIS_COPY, false, std::nullopt},
        {"a job the file lost altogether", {}, {step(P::Begun, THIS_COPY), step(P::Printed)}, FateState::Printed, THIS_COPY,
         false, std::nullopt},
        {"a receipt this copy saw print, on a file that went on with another print refused",
         {step(P::Begun, OTHER_COPY), step(P::Failed)},
         {step(P::Begun, THIS_COPY), step(P::Printed)},
         FateState::Failed, OTHER_COPY, false, std::nullopt},
    };
    for (const auto& row : rows) {
        for (const bool from_memory : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (from_memory ? ", known in memory" : ", known from the run's file"));
            const JobFate f = folded(row.on_file, row.knew, from_memory);
            EXPECT_EQ(f.state, row.state);
            EXPECT_EQ(f.begun_by, row.begun_by);
            EXPECT_EQ(f.may_print(), row.may_print);
            EXPECT_EQ(f.warning_stands() ? f.warning : std::nullopt, row.standing);
        }
    }
}

// A print's counter read again after its own begun line replaces the reading on file.
TEST(FreshFold, ACounterReadAgainFollowsItsOwnBegunLine) {
    JournalLine first = step(PrintStep::Begun, THIS_COPY);
    first.counter_before = "41";
    JournalLine again = first;
    again.counter_before = "42";
    for (const bool from_memory : {true, false}) {
        const JobFate f = folded({first}, {first, again}, from_memory);
        EXPECT_EQ(f.counter_before, "42");
        EXPECT_TRUE(f.unfinished());
    }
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
        FreshFold fold(100, VOUCHED_TO);
        auto on_file = [&](const std::string& job, const std::vector<PrintStep>& steps, bool vouched) {
            for (PrintStep s : steps) {
                JournalLine l = step(s, s == PrintStep::Begun ? std::optional(THIS_COPY) : std::nullopt, std::nullopt, job);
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
        for (PrintStep s : delivered) fold_line(memory["known"], step(s, THIS_COPY, std::nullopt, "known"));
        fold.known_fates(memory);

        const std::string text = fold.text();
        EXPECT_LE(text.size(), FRESH_RECORD_LIMIT);
        EXPECT_GT(fold.left_out(), 0u);
        for (const char* job : {"cut", "r-1", "r-2", "r-3", "known"}) EXPECT_TRUE(fold.fates().count(job)) << job;
        EXPECT_NE(text.find(R"("job_id":"r-3")"), std::string::npos);
    }
}
