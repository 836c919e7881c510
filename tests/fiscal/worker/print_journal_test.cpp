// The record of every job's fate on disk: an append cut off by a power cut hides nothing before it
// and is cut away before the next line is written; any other damage stops the printing; a line
// whose job and step can be read counts whatever else it holds; jobs past the time they are kept
// leave the file at a start, counted from the newest step; and two processes on one file decide
// on a print only after reading what the other wrote.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "cloud/token.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/print_journal.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

struct PrintJournal : ::testing::Test {
    CloudTestScope scope;
    TempDir dir;
    FakeApp app;
    std::filesystem::path file;

    PrintJournal() {
        app.config_dir = dir.path;
        file = dir.path / FISCAL_JOURNAL_FILE;
        reset_print_journal();
        reset_fiscal_state();
    }
    ~PrintJournal() override {
        reset_print_journal();
        reset_fiscal_state();
    }

    std::string text() { return read_file_bounded(file, 1 << 20).value_or(""); }
    static std::string line(const std::string& job, const char* step, std::int64_t at) {
        return R"({"job_id":")" + job + R"(","receipt_number":"P/)" + job + R"(","step":")" + step + R"(","at":)" +
               std::to_string(at) + "}\n";
    }
    // What a new start reads.
    void start() {
        reset_print_journal();
        reset_fiscal_state();
    }
    bool may_print(const std::string& job) {
        auto f = journal_fate(job);
        return !f || f->may_print();
    }
};

}  // namespace

TEST_F(PrintJournal, AnAppendCutOffHidesNothingBeforeItAndIsCutAwayBeforeTheNext) {
    const std::int64_t now = unix_now();
    const std::string whole = line("j-1", "begun", now) + line("j-1", "printed", now) + line("j-2", "begun", now);
    for (const std::string cut : {std::string(R"({"job_id":"j-2","receipt_num)"), std::string(R"({"jo)")}) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(write_file_whole(file, whole + cut, 0600));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        const auto cut_off = journal_cut_off();
        ASSERT_EQ(cut_off.size(), 1u);
        EXPECT_EQ(cut_off[0].job_id, "j-2");
        EXPECT_FALSE(may_print("j-1"));

        ASSERT_TRUE(journal_step(app, "j-2", "P/j-2", PrintStep::Failed));
        const std::string after = text();
        EXPECT_EQ(after.substr(0, whole.size()), whole);
        const std::string added = after.substr(whole.size());
        EXPECT_TRUE(added.starts_with(R"({"job_id":"j-2","receipt_number":"P/j-2","step":"failed","at":)")) << added;
        EXPECT_EQ(added.find('\n'), added.size() - 1) << added;

        // Read afresh, as at the next start, it holds the same.
        start();
        ASSERT_TRUE(print_journal_ready(app));
        EXPECT_FALSE(may_print("j-1"));
        EXPECT_TRUE(may_print("j-2"));
    }
}

// What no append cut off by a crash leaves stops the printing: nothing of the file is cut away or
// written over, and a printed job is never taken for one that was not.
TEST_F(PrintJournal, DamageOtherThanACutOffAppendStopsThePrintingAndKeepsTheFile) {
    const std::int64_t now = unix_now();
    const std::string whole = line("j-1", "begun", now) + line("j-1", "printed", now);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"zero bytes of the same length", std::string(whole.size(), '\0')},
        {"zero bytes after the whole lines", whole + std::string(40, '\0')},
        {"a line that is no journal line", line("j-1", "begun", now) + "{\"job_id\": 7}\n" + line("j-1", "printed", now)},
        {"a line of another step", line("j-1", "begun", now) + line("j-1", "reprinted", now)},
        {"an end that begins no line", whole + "garbage"},
        {"an empty line", whole + "\n" + line("j-2", "begun", now)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(write_file_whole(file, bytes, 0600));
        start();
        auto ready = print_journal_ready(app);
        ASSERT_FALSE(ready);
        EXPECT_TRUE(ready.error().starts_with("Dziennik paragonow (fiscal_journal.ndjson) jest uszkodzony: ")) << ready.error();
        EXPECT_EQ(journal_damage(), ready.error());
        EXPECT_FALSE(journal_claim_print(app, "j-3", "P/3"));
        EXPECT_EQ(text(), bytes);
    }
}

TEST_F(PrintJournal, ALineWhoseJobAndStepCanBeReadCountsWhateverItsTime) {
    const std::int64_t now = unix_now();
    for (const std::string at : std::vector<std::string>{R"("at":"yesterday",)", R"("at":-5,)", "", R"("at":1.5,)"}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(write_file_whole(file,
                                     line("j-1", "begun", now) + R"({"job_id":"j-1","receipt_number":"P/1",)" + at +
                                         R"("step":"printed","body":{"fiscalNumber":"7","outcome":"printed"}})" + "\n",
                                     0600));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        auto fate = journal_fate("j-1");
        ASSERT_TRUE(fate);
        EXPECT_EQ(fate->outcome, PrintStep::Printed);
        EXPECT_EQ(fate->report_body()["fiscalNumber"], "7");
        EXPECT_FALSE(fate->may_print());
    }
}

TEST_F(PrintJournal, JobsPastTheTimeTheyAreKeptLeaveTheFileCountedFromTheNewestStep) {
    const std::int64_t day = 86'400;
    for (std::int64_t clock_ahead : {std::int64_t{0}, 400 * day}) {
        SCOPED_TRACE(clock_ahead);
        // A clock that jumped forward at this start drops nothing more.
        const std::int64_t now = unix_now();
        scope.clock.set_unix_ms((now + clock_ahead) * 1000);
        ASSERT_TRUE(write_file_whole(file,
                                     line("old", "begun", now - 40 * day) + line("old", "printed", now - 40 * day) +
                                         line("month", "begun", now - 31 * day) +
                                         line("month", "printed", now - 31 * day) + line("new", "begun", now),
                                     0600));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        EXPECT_EQ(journal_fate("old"), std::nullopt);
        EXPECT_FALSE(may_print("month"));
        EXPECT_TRUE(journal_fate("new")->cut_off());
        // The lines of each job kept, oldest first.
        EXPECT_EQ(text(), line("month", "begun", now - 31 * day) + line("month", "printed", now - 31 * day) +
                              line("new", "begun", now));
        scope.clock.set_unix_ms(now * 1000);
    }
}

// Two processes on one settings folder: the second decides on a job only after reading, under the
// file's lock, what the first put on record since it last looked.
TEST_F(PrintJournal, AJobThatAnotherProcessBeganIsNotClaimedAgain) {
    ASSERT_TRUE(print_journal_ready(app));
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        reset_print_journal();
        auto claim = journal_claim_print(app, "j-1", "P/1");
        ::_exit(claim && *claim == PrintClaim::Claimed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::OnRecord);
    EXPECT_TRUE(journal_fate("j-1")->cut_off());
    EXPECT_EQ(journal_claim_print(app, "j-2", "P/2"), PrintClaim::Claimed);
}
