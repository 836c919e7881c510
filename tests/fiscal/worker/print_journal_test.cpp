// The record of every job's fate on disk: an append cut off by a power cut hides nothing before it
// and is cut away before the next line is written; any other damage stops the printing; a line
// whose job and step can be read counts whatever else it holds; jobs past the time they are kept
// leave the file at a start, counted from the newest step; and two processes on one file decide
// on a print only after reading what the other wrote.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>

#include "cloud/token.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_decision.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/print_journal_internal.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/process_gate.h"
#include "fiscal/worker/job_results.h"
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
    // A journal as an earlier version left it: no note of the program's beside it.
    ::testing::AssertionResult plant(const std::string& bytes) {
        std::filesystem::remove(dir.path / FISCAL_JOURNAL_NOTE_FILE);
        if (auto written = write_file_whole(file, bytes, 0600); !written) return ::testing::AssertionFailure() << written.error();
        return ::testing::AssertionSuccess();
    }
    // A line as this version writes it, of the program's first second.
    static std::string line(const std::string& job, const char* step, std::int64_t at) {
        return R"({"job_id":")" + job + R"(","receipt_number":"P/)" + job + R"(","step":")" + step + R"(","at":)" +
               std::to_string(at) + R"(,"program_time":0})" + "\n";
    }
    // A line as earlier versions wrote it: a date and no time of the program's own.
    static std::string old_line(const std::string& job, const char* step, std::int64_t at) {
        return R"({"job_id":")" + job + R"(","receipt_number":"P/)" + job + R"(","step":")" + step + R"(","at":)" +
               std::to_string(at) + "}\n";
    }
    // What a new start reads.
    void start() {
        reset_print_journal();
        reset_fiscal_state();
    }
    std::vector<std::string> outbox_ids() {
        std::vector<std::string> ids;
        for (const auto& e : outbox_copy()) ids.push_back(e.job_id);
        return ids;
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
        ASSERT_TRUE(plant(whole + cut));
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
        ASSERT_TRUE(plant(bytes));
        start();
        auto ready = print_journal_ready(app);
        ASSERT_FALSE(ready);
        EXPECT_TRUE(ready.error().starts_with("Dziennik paragonow (fiscal_journal.ndjson) jest uszkodzony: ")) << ready.error();
        EXPECT_EQ(journal_damage(), ready.error());
        EXPECT_FALSE(journal_claim_print(app, "j-3", "P/3"));
        EXPECT_EQ(text(), bytes);
    }
}

// A line that is no journal line is told by its number in the file (the one kept aside), whether
// a start reads it or the program finds it appended while it runs, and its cause in Polish.
TEST_F(PrintJournal, ADamagedLineIsToldByItsLineInTheFileAndItsCauseInPolish) {
    const std::int64_t now = unix_now();
    std::string six;
    for (const char* job : {"j-1", "j-2", "j-3"}) six += line(job, "begun", now) + line(job, "printed", now);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"job_id\": 7, \"step\": \"begun\"}\n", "pole job_id nie jest tekstem"},
        {R"({"job_id":"j-4","step":"reprinted"})" "\n", "pole step nie nazywa zadnego kroku wydruku"},
        {R"({"step":"begun"})" "\n", "brak pola job_id"},
        {"[1]\n", "to nie jest obiekt JSON"},
        {"\n", "to nie jest poprawny tekst JSON"},
        {"{\"job_id\":\"j-4\",\"step\":\"begun\",\"at\":\x01}\n", "to nie jest poprawny tekst JSON"},
    };
    for (const bool running : {false, true})
        for (const auto& [bad, cause] : cases) {
            SCOPED_TRACE((running ? "appended while it runs: " : "at a start: ") + cause);
            // What the damage before left (its note, what the run knew) goes with it.
            for (const auto& entry : std::filesystem::directory_iterator(dir.path)) std::filesystem::remove_all(entry.path());
            ASSERT_TRUE(plant(running ? six : six + bad));
            start();
            if (running) {
                ASSERT_TRUE(print_journal_ready(app));
                std::ofstream(file, std::ios::app | std::ios::binary) << bad;
            }
            auto ready = print_journal_ready(app);
            ASSERT_FALSE(ready);
            EXPECT_NE(ready.error().find("wiersz 7 nie jest wpisem dziennika (" + cause + ")"), std::string::npos) << ready.error();
        }
}

TEST_F(PrintJournal, ALineWhoseJobAndStepCanBeReadCountsWhateverItsTime) {
    const std::int64_t now = unix_now();
    for (const std::string at : std::vector<std::string>{R"("at":"yesterday",)", R"("at":-5,)", "", R"("at":1.5,)"}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(plant(line("j-1", "begun", now) + R"({"job_id":"j-1","receipt_number":"P/1",)" + at +
                          R"("step":"printed","body":{"fiscalNumber":"7","outcome":"printed"}})" + "\n"));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        auto fate = journal_fate("j-1");
        ASSERT_TRUE(fate);
        EXPECT_EQ(fate->outcome, PrintStep::Printed);
        EXPECT_EQ(fate->report_body()["fiscalNumber"], "7");
        EXPECT_FALSE(fate->may_print());
    }
}

// Only delivered jobs leave the record, and only once the program itself has run for the time
// they are kept, as the record's own lines bear it out; no date on any line, however far off, and
// no time the note alone says, drops one or makes it older.
TEST_F(PrintJournal, OnlyDeliveredJobsLeaveTheRecordAfterTheProgramsOwnTime) {
    const std::int64_t day = 86'400;
    const std::int64_t now = unix_now();
    struct Case {
        const char* what;
        std::int64_t program_days;  // of the program's own time since the steps
        bool line_after;            // a step of another job then: the record bears the time out
        std::vector<std::string> gone;
        std::int64_t waited_days;   // what the waiting report counts
    };
    const std::vector<Case> cases = {
        {"dates of the year 2000 and of 2030, no time passed", 0, true, {}, 0},
        {"34 days of the program's time", 34, true, {}, 34},
        {"36 days of the program's time", 36, true, {"delivered", "failed"}, 36},
        {"36 days the note alone says", 36, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir.path / FISCAL_TIME_FILE);
        // Every kind of story, dated by clocks set wrong both ways; the first lines come from an
        // older version, with no time of the program's own.
        ASSERT_TRUE(plant(
            old_line("delivered", "begun", 946'684'800) + old_line("delivered", "printed", 946'684'800) +
                old_line("delivered", "delivered", now + 400 * day) + old_line("failed", "begun", now - 400 * day) +
                old_line("failed", "failed", now - 400 * day) + line("waiting", "begun", 946'684'800) +
                line("waiting", "printed", 946'684'800) + line("waiting", "undelivered", now) +
                line("uncertain", "begun", now) + line("uncertain", "uncertain", now) +
                line("given-up", "begun", now) + line("given-up", "printed", now) +
                line("given-up", "given_up", 1'893'456'000) + line("cut-off", "begun", 946'684'800)));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        scope.advance(std::chrono::seconds(c.program_days * day));
        if (c.line_after) {
            ASSERT_TRUE(journal_step(app, "later", "P/later", PrintStep::Failed).value_or(false));
        }
        keep_program_time(app);
        // The clock jumps about between the starts: only the program's own time counts.
        scope.clock.set_unix_ms((now - 9000 * day) * 1000);
        start();
        ASSERT_TRUE(print_journal_ready(app));
        for (const char* job : {"delivered", "failed", "waiting", "uncertain", "given-up", "cut-off"}) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), job) != c.gone.end();
            EXPECT_EQ(journal_fate(job).has_value(), !gone) << job;
            if (!gone && std::string(job) != "failed") EXPECT_FALSE(may_print(job)) << job;
        }
        // The report waiting has waited only as long as the program ran, as far as the lines say,
        // give or take the moment's slack a copy beside this one needs.
        ASSERT_EQ(outbox_ids(), (std::vector<std::string>{"waiting", "uncertain"}));
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(cloud_platform().clock->now() -
                                                                             outbox_copy().at(0).first_failure);
        EXPECT_GE(waited, std::chrono::seconds(c.waited_days * day));
        EXPECT_LE(waited, std::chrono::seconds(c.waited_days * day + PROGRAM_TIME_SLACK));
        scope.clock.set_unix_ms(now * 1000);
    }
}

// What a pass does with a listed job follows from its fate alone.
TEST_F(PrintJournal, AJobsFateAloneSaysWhatAPassDoesWithIt) {
    const std::int64_t now = unix_now();
    struct Case {
        std::string lines;
        bool printing_elsewhere;
        JobAction action;
    };
    const std::vector<std::pair<std::string, Case>> cases = {
        {"never seen", {"", false, JobAction::Print}},
        {"refused before it printed", {line("j", "begun", now) + line("j", "failed", now), false, JobAction::Print}},
        {"printed", {line("j", "begun", now) + line("j", "printed", now), false, JobAction::Report}},
        {"printed and delivered",
         {line("j", "begun", now) + line("j", "printed", now) + line("j", "delivered", now), false, JobAction::Report}},
        {"may have printed", {line("j", "begun", now) + line("j", "uncertain", now), false, JobAction::Report}},
        {"given up", {line("j", "begun", now) + line("j", "printed", now) + line("j", "given_up", now), false, JobAction::Warn}},
        {"only its delivery readable", {line("j", "delivered", now), false, JobAction::Warn}},
        {"only a failed report readable", {line("j", "undelivered", now), false, JobAction::Warn}},
        {"refused, then its report failed", {line("j", "failed", now) + line("j", "undelivered", now), false, JobAction::Warn}},
        {"cut off, no counter", {line("j", "begun", now), false, JobAction::SettleCutOff}},
        {"cut off, counter read before",
         {R"({"job_id":"j","receipt_number":"P/j","step":"begun","at":1,"counter_before":"7"})" "\n", false,
          JobAction::AwaitCounter}},
        {"begun by a process still printing", {line("j", "begun", now), true, JobAction::Skip}},
    };
    for (const auto& [what, c] : cases) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(plant(c.lines));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        auto fate = journal_fate("j");
        // A process that runs holds the print: this one, as the record marks it while it prints.
        if (fate && c.printing_elsewhere) fate->printing_here = true;
        EXPECT_EQ(job_action(fate), c.action);
        EXPECT_EQ(may_print("j"), c.action == JobAction::Print);
    }
}

// The reading before a print goes on record with the field it came from and the printer's name,
// and comes back with the record; a later begun line of the same print (its reading made void by a
// cancel, or taken again) takes its place.
TEST_F(PrintJournal, TheReadingBeforeAPrintKeepsItsFieldAndPrinter) {
    ASSERT_TRUE(print_journal_ready(app));
    ASSERT_EQ(journal_claim_print(app, "j", "P/j", CounterReading{"bt", "7", "POSNET HD"}), PrintClaim::Claimed);
    EXPECT_NE(text().find(R"("counter_before":"7","counter_field":"bt","printer":"POSNET HD")"), std::string::npos)
        << text();
    start();
    ASSERT_TRUE(print_journal_ready(app));
    auto fate = journal_fate("j");
    ASSERT_TRUE(fate);
    EXPECT_EQ(fate->counter_before, "7");
    EXPECT_EQ(fate->counter_field, "bt");
    EXPECT_EQ(fate->printer_id, "POSNET HD");
    auto renewed = journal_line("j", "P/j", PrintStep::Begun);
    ASSERT_TRUE(journal_change(app, "j", [&](const std::optional<JobFate>&) { return std::vector{renewed}; }));
    fate = journal_fate("j");
    EXPECT_EQ(fate->counter_before, std::nullopt);
    EXPECT_EQ(fate->counter_field, std::nullopt);
    EXPECT_EQ(fate->printer_id, std::nullopt);
    EXPECT_TRUE(fate->unfinished());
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

namespace {

// Another copy of the program on the same settings folder: it claims j-1's print and says so, and
// once told, puts `steps` on record and ends (0 when every step went on record).
pid_t other_copy_printing(AppHandle& app, Gate& gate, const std::vector<PrintStep>& steps) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    reset_print_journal();
    bool ok = journal_claim_print(app, "j-1", "P/1") == PrintClaim::Claimed;
    Gate::say(gate.to_parent[1]);
    Gate::hear(gate.to_child[0]);
    for (const PrintStep step : steps) {
        auto done = journal_step(app, "j-1", "P/1", step);
        ok = ok && done && *done;
    }
    ::_exit(ok ? 0 : 1);
}

}  // namespace

// The fresh record after a check is one fold of every line under the step table: what this copy
// knew of a job (another copy's print begun) never undoes the later steps that copy put on file
// (printed, delivered) before the damage was found.
TEST_F(PrintJournal, AFreshRecordKeepsTheLaterStepsOnFileOverOlderKnowledge) {
    ASSERT_TRUE(print_journal_ready(app));
    Gate gate;
    const pid_t child = other_copy_printing(app, gate, {PrintStep::Printed, PrintStep::Delivered});
    ASSERT_NE(child, -1);
    Gate::hear(gate.to_parent[0]);
    ASSERT_TRUE(print_journal_ready(app));
    ASSERT_TRUE(journal_fate("j-1")->printing_elsewhere());
    Gate::say(gate.to_child[1]);
    ASSERT_EQ(exit_code_of(child), 0);
    // The damage comes in the same reading as the other copy's steps: this copy still knows only
    // the print begun.
    std::ofstream(file, std::ios::app) << "not a line\n";
    ASSERT_FALSE(print_journal_ready(app));
    ASSERT_TRUE(journal_fate("j-1")->unfinished());
    ASSERT_TRUE(start_fresh_journal(app));
    ASSERT_TRUE(print_journal_ready(app));
    const auto fate = journal_fate("j-1");
    ASSERT_TRUE(fate);
    EXPECT_EQ(fate->state, FateState::Delivered);
    EXPECT_TRUE(journal_cut_off().empty());
    EXPECT_FALSE(fate->warning_stands());
    // Each job's story once.
    const std::string fresh = text();
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 3);
}

// What this copy knew of a job (refused, with or without a print of its own begun) never undoes a
// print another copy began after it, when the damage comes in the same reading as that print: the
// print stays cut off and the job never prints again by itself, whether the check comes in the run
// that found the damage or after a restart, from what that run left beside the journal.
TEST_F(PrintJournal, AFreshRecordKeepsAnotherCopysLaterPrintOverThisCopysRefusal) {
    struct Case {
        const char* what;
        bool own_print;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"refused after a print of its own began, checked in the same run", true, false},
        {"refused after a print of its own began, checked after a restart", true, true},
        {"refused before any print, checked in the same run", false, false},
        {"refused before any print, checked after a restart", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        std::filesystem::remove(dir.path / FISCAL_JOURNAL_NOTE_FILE);
        start();
        ASSERT_TRUE(print_journal_ready(app));
        if (c.own_print) ASSERT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::Claimed);
        ASSERT_TRUE(journal_step(app, "j-1", "P/1", PrintStep::Failed).value_or(false));
        Gate gate;
        const pid_t child = other_copy_printing(app, gate, {});
        ASSERT_NE(child, -1);
        Gate::hear(gate.to_parent[0]);
        Gate::say(gate.to_child[1]);
        ASSERT_EQ(exit_code_of(child), 0);
        std::ofstream(file, std::ios::app) << "not a line\n";
        ASSERT_FALSE(print_journal_ready(app));
        ASSERT_EQ(journal_fate("j-1")->state, FateState::Failed);
        if (c.restart) {
            start();
            ASSERT_FALSE(print_journal_ready(app));
        }
        ASSERT_TRUE(start_fresh_journal(app));
        ASSERT_TRUE(print_journal_ready(app));
        EXPECT_TRUE(journal_fate("j-1")->cut_off());
        EXPECT_FALSE(may_print("j-1"));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        EXPECT_FALSE(may_print("j-1"));
    }
}

// A copy of the program that began a print and still runs is printing it: another copy neither
// takes it for cut off nor settles it, and the outcome the first writes stands.
TEST_F(PrintJournal, APrintOfACopyThatStillRunsIsNotCutOffForAnother) {
    ASSERT_TRUE(print_journal_ready(app));
    Gate gate;
    const pid_t child = other_copy_printing(app, gate, {PrintStep::Printed});
    ASSERT_NE(child, -1);
    Gate::hear(gate.to_parent[0]);
    ASSERT_TRUE(print_journal_ready(app));
    EXPECT_TRUE(journal_fate("j-1")->printing_elsewhere());
    EXPECT_TRUE(journal_cut_off().empty());
    EXPECT_EQ(job_action(journal_fate("j-1")), JobAction::Skip);
    EXPECT_EQ(journal_step(app, "j-1", "P/1", PrintStep::Uncertain), false);
    EXPECT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::OnRecord);
    Gate::say(gate.to_child[1]);
    ASSERT_EQ(exit_code_of(child), 0);
    ASSERT_TRUE(print_journal_ready(app));
    EXPECT_EQ(journal_fate("j-1")->outcome, PrintStep::Printed);
}

// Two processes deciding on one job at the same moment: one claim, one settlement of a print cut
// off, never an outcome written over another.
TEST_F(PrintJournal, TwoProcessesDecidingOnOneJobAtOnceMakeOneDecision) {
    struct Case {
        const char* what;
        std::string file;
        std::function<bool(AppHandle&, int)> decide;  // true when process `i`'s decision went on record
    };
    const std::int64_t now = unix_now();
    const std::vector<Case> cases = {
        {"both claim", "",
         [](AppHandle& a, int) { return journal_claim_print(a, "j-1", "P/1") == PrintClaim::Claimed; }},
        {"both settle a cut-off print, one as printed, one as uncertain", line("j-1", "begun", now),
         [](AppHandle& a, int i) {
             const PrintStep step = i ? PrintStep::Printed : PrintStep::Uncertain;
             auto r = journal_step(a, "j-1", "P/1", step);
             return r && *r;
         }},
        {"one gives a report up while the other delivers it",
         line("j-1", "begun", now) + line("j-1", "printed", now),
         [](AppHandle& a, int i) {
             const PrintStep step = i ? PrintStep::Delivered : PrintStep::GivenUp;
             auto r = journal_step(a, "j-1", "P/1", step);
             return r && *r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        if (!c.file.empty()) ASSERT_TRUE(plant(c.file));
        start();
        ASSERT_TRUE(print_journal_ready(app));
        Gate gates[2];
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            ASSERT_NE(children[i], -1);
            if (children[i] == 0) {
                reset_print_journal();
                (void)print_journal_ready(app);
                Gate::say(gates[i].to_parent[1]);
                Gate::hear(gates[i].to_child[0]);
                ::_exit(c.decide(app, i) ? 0 : 1);
            }
        }
        // Both ready, then both let go at once.
        for (auto& g : gates) Gate::hear(g.to_parent[0]);
        for (auto& g : gates) Gate::say(g.to_child[1]);
        const int decided = (exit_code_of(children[0]) == 0) + (exit_code_of(children[1]) == 0);
        EXPECT_EQ(decided, 1);
        const std::string text = read_file_bounded(file, 1 << 20).value_or("");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(c.file.begin(), c.file.end(), '\n') + 1) << text;
    }
}

// An outcome that only memory holds (its write failed: the file may grow no more) outlives
// another copy's rewrite of the file: read again from the start, the file tells every other story
// and the outcome goes on top of it, then on file.
TEST_F(PrintJournal, AnOutcomeHeldInMemoryOutlivesAnotherCopysRewriteOfTheFile) {
    ASSERT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::Claimed);
    {
        // The file may not grow: the outcome's append fails with EFBIG.
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = std::filesystem::file_size(file);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto printed = journal_step(app, "j-1", "P/1", PrintStep::Printed);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(printed);
    }
    EXPECT_EQ(journal_fate("j-1")->outcome, PrintStep::Printed);

    // Another copy starts on a file grown large and rewrites it with what it holds.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::string filler;
        while (filler.size() < (1u << 20) + 4096) filler += line("other", "delivered", unix_now());
        {
            std::ofstream out(file, std::ios::app);
            out << filler;
        }
        reset_print_journal();
        ::_exit(print_journal_ready(app) ? 0 : 1);
    }
    ASSERT_EQ(exit_code_of(child), 0);
    ASSERT_LT(std::filesystem::file_size(file), 1u << 20);

    ASSERT_TRUE(print_journal_ready(app));
    EXPECT_EQ(journal_fate("j-1")->outcome, PrintStep::Printed);
    EXPECT_FALSE(journal_damage());
    start();
    ASSERT_TRUE(print_journal_ready(app));
    EXPECT_EQ(journal_fate("j-1")->outcome, PrintStep::Printed);
    EXPECT_TRUE(journal_fate("other").has_value());
}

// A damage one copy put on record stops every other copy that runs before its next print, whatever
// that copy can see of the file itself (here a note that cannot be read, which only a start looks
// at); what the other copy knows goes where runs keep it, and one person's check ends both stops.
TEST_F(PrintJournal, AnotherCopysDamageStopsThisOneBeforeItsNextPrintAndOneCheckEndsBoth) {
    using journal_internal::Journal;
    using journal_internal::UseJournal;
    std::set<std::int64_t> running;
    auto copy = [&](std::int64_t pid) {
        auto j = std::make_unique<Journal>();
        j->self_as = ProcessIdentity{"boot", pid, 1};
        j->alive_as = [&running](const ProcessIdentity& who) { return running.count(who.pid) > 0; };
        j->check_patience = std::chrono::milliseconds(0);
        running.insert(pid);
        return j;
    };
    auto first = copy(1), second = copy(2);
    {
        UseJournal use(*first);
        ASSERT_TRUE(print_journal_ready(app));
    }
    {
        UseJournal use(*second);
        ASSERT_TRUE(print_journal_ready(app));
        ASSERT_EQ(journal_claim_print(app, "j-2", "P/2"), PrintClaim::Claimed);
        ASSERT_TRUE(journal_step(app, "j-2", "P/2", PrintStep::Printed, job_result_body(JobOutcome(PrintedReceipt{"", "7"}))));
        ASSERT_TRUE(journal_step(app, "j-2", "P/2", PrintStep::Undelivered));
    }
    ASSERT_TRUE(write_file_whole(dir.path / FISCAL_JOURNAL_NOTE_FILE, "{garbled", 0600));
    // The first copy restarts and finds it; the second, running, prints nothing more.
    first.reset();
    running.erase(1);
    auto restarted = copy(3);
    {
        UseJournal use(*restarted);
        EXPECT_FALSE(print_journal_ready(app));
        ASSERT_TRUE(journal_damage());
    }
    {
        UseJournal use(*second);
        EXPECT_FALSE(journal_claim_print(app, "j-3", "P/3"));
        EXPECT_TRUE(journal_damage());
    }
    // One check, in the restarted copy: the second copy's printed receipt still waits for the
    // service, and the second copy prints again without a check of its own.
    {
        UseJournal use(*restarted);
        ASSERT_TRUE(start_fresh_journal(app));
        ASSERT_TRUE(journal_fate("j-2"));
        EXPECT_TRUE(journal_fate("j-2")->in_outbox());
    }
    {
        UseJournal use(*second);
        ASSERT_TRUE(print_journal_ready(app));
        EXPECT_FALSE(journal_damage());
        EXPECT_EQ(journal_claim_print(app, "j-3", "P/3"), PrintClaim::Claimed);
    }
}

// A start's rewrite keeps of a job's refusals only the last, and what leaves the record stays gone:
// an older copy of the file, taken while a refused print was under way and put back while the
// program runs, brings neither that print back as one that may have printed nor a job that left.
TEST_F(PrintJournal, AnOlderCopyPutBackAfterARewriteBringsBackNoRefusalItLeftOut) {
    ASSERT_EQ(journal_claim_print(app, "old", "P/old"), PrintClaim::Claimed);
    ASSERT_TRUE(journal_step(app, "old", "P/old", PrintStep::Printed, job_result_body(JobOutcome(PrintedReceipt{"", "5"}))));
    ASSERT_TRUE(journal_step(app, "old", "P/old", PrintStep::Delivered));
    scope.advance(std::chrono::seconds(36 * 86'400));
    std::string older;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::Claimed);
        // The copy taken while the second print is under way.
        if (attempt == 2) older = text();
        ASSERT_TRUE(journal_step(app, "j-1", "P/1", PrintStep::Failed));
    }
    keep_program_time(app);
    start();
    ASSERT_TRUE(print_journal_ready(app));
    ASSERT_FALSE(journal_fate("old"));
    const std::string rewritten = text();
    ASSERT_LT(std::count(rewritten.begin(), rewritten.end(), '\n'), 8) << "the start did not rewrite the record:\n" << rewritten;

    ASSERT_TRUE(write_file_whole(dir.path / "older", older, 0600));
    std::filesystem::rename(dir.path / "older", file);
    EXPECT_FALSE(print_journal_ready(app));
    ASSERT_TRUE(journal_damage());
    ASSERT_TRUE(start_fresh_journal(app));
    EXPECT_EQ(decide_listed_job(journal_fate("j-1"), "P/1").action, JobAction::Print);
    EXPECT_FALSE(journal_fate("old"));
    EXPECT_TRUE(journal_cut_off().empty());
    // A later start reads the fresh record the same way.
    start();
    ASSERT_TRUE(print_journal_ready(app));
    EXPECT_EQ(decide_listed_job(journal_fate("j-1"), "P/1").action, JobAction::Print);
    EXPECT_TRUE(journal_cut_off().empty());
}

// A link planted at the name of the record's lock is never followed, to a file or to nowhere: the
// steps go on without that lock, a damage still goes on record with what this copy knows, and
// nothing is made or written where the link points.
TEST_F(PrintJournal, ALinkPlantedAtTheRecordsLockIsNeverFollowed) {
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to nowhere" : "a link to a file");
        start();
        std::filesystem::remove(file);
        std::filesystem::remove(dir.path / FISCAL_JOURNAL_NOTE_FILE);
        const auto target = dir.path / (dangling ? "nowhere" : "elsewhere");
        std::filesystem::remove(target);
        if (!dangling) ASSERT_TRUE(write_file_whole(target, "untouched", 0600));
        const auto lock = dir.path / FISCAL_JOURNAL_LOCK_FILE;
        std::filesystem::remove(lock);
        std::filesystem::create_symlink(target, lock);

        ASSERT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::Claimed);
        ASSERT_TRUE(journal_step(app, "j-1", "P/1", PrintStep::Printed, job_result_body(JobOutcome(PrintedReceipt{"", "9"}))));
        std::filesystem::remove(file);
        EXPECT_FALSE(print_journal_ready(app));
        EXPECT_TRUE(std::filesystem::exists(journal_internal::known_path_of(file)));
        ASSERT_TRUE(start_fresh_journal(app));
        EXPECT_EQ(journal_fate("j-1")->outcome, PrintStep::Printed);
        EXPECT_TRUE(std::filesystem::is_symlink(lock));
        if (dangling)
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        else
            EXPECT_EQ(read_file_bounded(target, 100).value_or(""), "untouched");
        std::filesystem::remove(lock);
    }
}
