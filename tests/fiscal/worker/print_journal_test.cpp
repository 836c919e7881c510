// The journal of begun prints on disk: a line cut off by a power cut hides nothing before it and
// is cut away before the next line is written, a damaged line costs only itself, and jobs past
// the time they are kept leave the file at a start.
#include <gtest/gtest.h>

#include "cloud/token.h"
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
    }
    ~PrintJournal() override { reset_print_journal(); }

    std::string text() { return read_file_bounded(file, 1 << 20).value_or(""); }
    static std::string line(const std::string& job, const char* step, std::int64_t at) {
        return R"({"job_id":")" + job + R"(","receipt_number":"P/)" + job + R"(","step":")" + step + R"(","at":)" +
               std::to_string(at) + "}\n";
    }
    std::optional<PrintStep> step_of(const std::string& job) {
        auto e = journal_entry(job);
        if (!e) return std::nullopt;
        return e->step;
    }
};

}  // namespace

TEST_F(PrintJournal, ALineCutOffHidesNothingBeforeItAndIsCutAwayBeforeTheNext) {
    const std::int64_t now = unix_now();
    // Whole lines, one that is no journal line at all, and the half of a line a power cut left.
    const std::string whole = line("j-1", "begun", now) + line("j-1", "printed", now) + "{\"job_id\": 7}\n" +
                              line("j-2", "begun", now);
    ASSERT_TRUE(write_file_whole(file, whole + R"({"job_id":"j-2","receipt_num)", 0600));
    auto cut = restore_print_journal(app);
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_EQ(cut->size(), 1u);
    EXPECT_EQ((*cut)[0].job_id, "j-2");
    EXPECT_EQ(step_of("j-1"), PrintStep::Printed);

    ASSERT_TRUE(journal_print_step(app, "j-2", "P/j-2", PrintStep::Failed));
    const std::string after = text();
    EXPECT_EQ(after.substr(0, whole.size()), whole);
    EXPECT_EQ(after.find("receipt_num)"), std::string::npos);
    const std::string added = after.substr(whole.size());
    EXPECT_TRUE(added.starts_with(R"({"job_id":"j-2","receipt_number":"P/j-2","step":"failed","at":)")) << added;
    EXPECT_EQ(added.find('\n'), added.size() - 1) << added;

    // Read afresh, as at the next start, it holds the same.
    reset_print_journal();
    ASSERT_TRUE(print_journal_ready(app));
    EXPECT_EQ(step_of("j-1"), PrintStep::Printed);
    EXPECT_EQ(step_of("j-2"), PrintStep::Failed);
}

TEST_F(PrintJournal, JobsPastTheTimeTheyAreKeptLeaveTheFileAtAStart) {
    const std::int64_t now = unix_now();
    const std::int64_t day = 86'400;
    ASSERT_TRUE(write_file_whole(file,
                                 line("old", "begun", now - 40 * day) + line("old", "printed", now - 40 * day) +
                                     line("month", "begun", now - 31 * day) + line("month", "printed", now - 31 * day) +
                                     line("new", "begun", now),
                                 0600));
    ASSERT_TRUE(restore_print_journal(app));
    EXPECT_EQ(step_of("old"), std::nullopt);
    EXPECT_EQ(step_of("month"), PrintStep::Printed);
    EXPECT_EQ(step_of("new"), PrintStep::Begun);
    // One line per job kept, oldest first.
    EXPECT_EQ(text(), line("month", "printed", now - 31 * day) + line("new", "begun", now));
}
