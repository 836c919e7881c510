// What a new user brings to the record of the jobs' fates: a clock set years off in either
// direction, the file cut, removed or replaced while the program runs, an outcome file of an older
// version that cannot be read with a print under way, a record grown past what is read at once,
// and a job whose line the record cannot hold. No receipt is printed twice, and no job holds up
// the others.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <thread>

#include "cloud/token.h"
#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal/worker/job_decision.h"
#include "fiscal/worker/job_loop.h"
#include "fiscal_job_fixture.h"
#include "support/command_call.h"
#include "util/file_io.h"
#include "util/unique_fd.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t DAY = 86'400;

struct JournalFaults : FiscalJobTest {
    std::shared_ptr<FakeApp> handle{&app, [](FakeApp*) {}};
    std::filesystem::path journal() { return dir.path / FISCAL_JOURNAL_FILE; }
    // The page's check of a warning: answers the status it got back.
    nlohmann::json dismiss(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto [ok, answer] = call_command(handle, "fiscal_dismiss_warning", nlohmann::json{{"id", id}}.dump(), "settings", limit);
        EXPECT_TRUE(ok) << answer;
        return answer;
    }
    // A check the program does not take: answers its text.
    std::string refused(const std::string& id) {
        auto [ok, answer] = call_command(handle, "fiscal_dismiss_warning", nlohmann::json{{"id", id}}.dump());
        EXPECT_FALSE(ok) << answer;
        return answer.is_string() ? answer.get<std::string>() : answer.dump();
    }
    // The damaged files kept aside.
    std::vector<std::filesystem::path> kept_aside(const std::string& name = FISCAL_JOURNAL_FILE) {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            if (entry.path().filename().string().starts_with(name + ".damaged-")) out.push_back(entry.path());
        return out;
    }
    std::filesystem::path known() { return dir.path / (std::string(FISCAL_JOURNAL_FILE) + ".known"); }
    // The printer's settings as the program reads them at a start.
    void config_in_file() { ASSERT_TRUE(save_fiscal_config(app, config)); }
    void list(std::initializer_list<const char*> ids) {
        for (const char* id : ids) {
            if (!fiscal.list_again(id)) fiscal.add_job(fiscal_job(id, std::string("P/") + id));
        }
    }
};

}  // namespace

// A wall clock set years off, at any step, neither drops a job whose report the service has not
// taken nor makes its report older: listed again after a restart, it is reported, not printed.
TEST_F(JournalFaults, NoClockDropsAJobOrAgesAReport) {
    const std::int64_t now = unix_now();
    struct Case {
        const char* what;
        std::int64_t first;   // the wall clock while the first job prints (its report is not taken)
        std::int64_t second;  // and while the second prints (taken)
    };
    const std::vector<Case> cases = {
        {"a flat battery: the year 2000, then set right", 946'684'800, now},
        {"a year ahead, then set right", now + 365 * DAY, now},
        {"right, then 1200 days ahead", now, now + 1200 * DAY},
        {"right, then 1200 days back", now, now - 1200 * DAY},
        {"40 days back, then right", now - 40 * DAY, now},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = "a" + std::to_string(++n);
        const std::string b = "b" + std::to_string(n);
        const auto printed = sim->printed().size();
        scope.clock.set_unix_ms(c.first * 1000);
        // The service takes the first report, but no answer of it comes back, in this pass nor at
        // the next one's first attempt: the program keeps it waiting.
        fiscal.fail_results(FakeFiscal::ResultFault::AnswerLost, REPORT_ATTEMPTS + 1);
        list({a.c_str()});
        pass();
        ASSERT_EQ(outbox_ids(), std::vector<std::string>{a});
        scope.clock.set_unix_ms(c.second * 1000);
        list({b.c_str()});
        pass();
        ASSERT_EQ(sim->printed().size(), printed + 2);
        ASSERT_EQ(outbox_ids(), std::vector<std::string>{a});
        // A line of another clock's year appended by hand.
        {
            std::ofstream out(journal(), std::ios::app);
            out << R"({"job_id":"by-hand","receipt_number":"X","step":"delivered","at":1893456000})" << "\n";
        }
        scope.clock.set_unix_ms(now * 1000);
        start_again();
        list({a.c_str(), b.c_str()});
        pass();
        EXPECT_EQ(sim->printed().size(), printed + 2);
        EXPECT_FALSE(abandoned_receipt(a));
        EXPECT_FALSE(abandoned_receipt(b));
    }
}

// The day a report may wait is the program's own day: a wall clock moved on by years gives nothing
// up; a day of the program's running does.
TEST_F(JournalFaults, AReportIsGivenUpAfterADayOfTheProgramsOwnTime) {
    const std::int64_t now = unix_now();
    fiscal.take_results(false);
    list({"j-1"});
    pass();
    ASSERT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});
    scope.clock.set_unix_ms((now + 3 * 365 * DAY) * 1000);
    start_again();
    pass();
    EXPECT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});
    scope.advance(std::chrono::seconds(DAY - 60));
    pass();
    start_again();
    pass();
    EXPECT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});
    scope.advance(120s);
    pass();
    EXPECT_TRUE(outbox_ids().empty());
    EXPECT_EQ(abandoned_receipt("j-1"), "P/j-1");
    EXPECT_EQ(sim->printed().size(), 1u);
}

// The file cut, removed, replaced or written over while the program runs: nothing prints until a
// person has looked, also after the program ended (a restart reads only the files), and then
// nothing this run saw printed prints again.
TEST_F(JournalFaults, TheRecordChangedUnderTheProgramStopsThePrintingThroughARestart) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& file, const std::string& before)> change;
    };
    const std::vector<Case> cases = {
        {"truncated to nothing", [](const auto& file, const auto&) { std::filesystem::resize_file(file, 0); }},
        {"cut in half", [](const auto& file, const auto&) {
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
         }},
        {"removed", [](const auto& file, const auto&) { std::filesystem::remove(file); }},
        {"replaced by an older copy",
         [](const auto& file, const auto& before) {
             ASSERT_TRUE(write_file_whole(file.string() + ".old", before, 0600));
             std::filesystem::rename(file.string() + ".old", file);
         }},
        {"written over with an older copy",
         [](const auto& file, const auto& before) {
             std::ofstream out(file, std::ios::trunc);
             out << before;
         }},
        {"written over in place, its length kept",
         [](const auto& file, const auto&) {
             auto text = read_file_bounded(file, 1 << 20).value_or("");
             text.replace(text.rfind(R"("delivered")"), 11, R"("given_up" )");
             std::fstream out(file, std::ios::in | std::ios::out);
             out << text;
         }},
        {"replaced by a folder",
         [](const auto& file, const auto&) {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         }},
    };
    config_in_file();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "p" + std::to_string(++n);
        const std::string next = "n" + std::to_string(n);
        const std::string before = read_file_bounded(journal(), 1 << 20).value_or("");
        list({id.c_str()});
        pass();
        const auto printed = sim->printed().size();
        c.change(journal(), before);
        list({next.c_str()});
        pass();
        EXPECT_EQ(sim->printed().size(), printed);
        EXPECT_TRUE(status().message.starts_with("Dziennik paragonow (fiscal_journal.ndjson) jest uszkodzony: "))
            << status().message;
        EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        // Ended before anyone looked (a crash, a signal, the tray's end: only the files remain),
        // the record's damage stops every start.
        for (int restart = 0; restart < 2; ++restart) {
            start_again();
            list({id.c_str(), next.c_str()});
            pass();
            EXPECT_EQ(sim->printed().size(), printed);
            EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        }
        // The check's answer is the status after it: the damage no longer stands anywhere in it.
        const auto answer = dismiss(JOURNAL_DAMAGED_WARNING);
        EXPECT_EQ(answer["state"], "idle");
        EXPECT_EQ(answer["message"], WAITING_FOR_JOBS);
        EXPECT_TRUE(answer["last_error"].is_null()) << answer["last_error"];
        EXPECT_TRUE(answer["warnings"].empty());
        EXPECT_EQ(status().last_error, std::nullopt);
        list({id.c_str(), next.c_str()});
        pass();
        EXPECT_EQ(sim->printed().size(), printed + 1);
        EXPECT_TRUE(warning_ids().empty());
        // The next start reads the same story.
        start_again();
        list({id.c_str(), next.c_str()});
        pass();
        EXPECT_EQ(sim->printed().size(), printed + 1);
    }
}

// The record changed while the program did not run: the note beside it tells a journal missing,
// shorter than the program left it or not ending as it left it, and nothing prints until a person
// has looked. Neither file on disk is a first start; a journal without a note, an earlier
// version's.
TEST_F(JournalFaults, TheRecordChangedBetweenTwoRunsIsDamage) {
    list({"a"});
    pass();
    const std::string first = read_file_bounded(journal(), 1 << 20).value_or("");
    list({"b"});
    pass();
    ASSERT_EQ(sim->printed().size(), 2u);
    const std::string both = read_file_bounded(journal(), 1 << 20).value_or("");
    const auto note = dir.path / FISCAL_JOURNAL_NOTE_FILE;
    const std::string noted = read_file_bounded(note, 1 << 20).value_or("");
    struct Case {
        const char* what;
        std::function<void()> change;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"truncated to nothing", [&] { std::filesystem::resize_file(journal(), 0); }, true},
        {"cut in half", [&] { std::filesystem::resize_file(journal(), both.size() / 2); }, true},
        {"removed: a note without a journal", [&] { std::filesystem::remove(journal()); }, true},
        {"replaced by an older copy", [&] { ASSERT_TRUE(write_file_whole(journal(), first, 0600)); }, true},
        {"its last line written over", [&] {
             std::string text = both;
             text.replace(text.rfind(R"("delivered")"), 11, R"("given_up" )");
             ASSERT_TRUE(write_file_whole(journal(), text, 0600));
         }, true},
        {"replaced by a folder", [&] {
             std::filesystem::remove(journal());
             std::filesystem::create_directory(journal());
         }, true},
        {"as the program left it", [] {}, false},
        {"a line appended after the last noted one", [&] {
             std::ofstream(journal(), std::ios::app) << R"({"job_id":"x","receipt_number":"X","step":"failed","at":1})" "\n";
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(journal());
        ASSERT_TRUE(write_file_whole(journal(), both, 0600));
        ASSERT_TRUE(write_file_whole(note, noted, 0600));
        std::filesystem::remove(dir.path / FISCAL_WARNINGS_FILE);
        forget_memory();
        c.change();
        const auto printed = sim->printed().size();
        restore_fiscal_outbox_at_start(app);
        list({"a", "b", "c"});
        pass();
        if (!c.damaged) {
            EXPECT_EQ(sim->printed().size(), printed + 1);
            EXPECT_TRUE(warning_ids().empty());
            continue;
        }
        EXPECT_EQ(sim->printed().size(), printed);
        EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        EXPECT_TRUE(status().message.starts_with("Dziennik paragonow (fiscal_journal.ndjson) jest uszkodzony: "))
            << status().message;
    }
    // Neither the journal nor the note: a first start, which prints.
    std::filesystem::remove_all(journal());
    std::filesystem::remove(note);
    std::filesystem::remove(dir.path / FISCAL_WARNINGS_FILE);
    start_again();
    const auto printed = sim->printed().size();
    list({"d"});
    pass();
    EXPECT_EQ(sim->printed().size(), printed + 1);
    EXPECT_TRUE(warning_ids().empty());
}

// A damage warning kept in the warnings file (the note lost, or the file put right by hand) stops
// a start as well, until a person marks it checked.
TEST_F(JournalFaults, ADamageWarningKeptFromAnEarlierRunStopsTheStart) {
    list({"a"});
    pass();
    raise_fiscal_warning(app, JOURNAL_DAMAGED_WARNING, std::nullopt, "Dziennik paragonow jest uszkodzony.");
    std::filesystem::remove(dir.path / FISCAL_JOURNAL_NOTE_FILE);
    start_again();
    list({"b"});
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
    dismiss(JOURNAL_DAMAGED_WARNING);
    list({"a", "b"});
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
}

// A program time planted in a line or in the file an earlier version kept it in moves nothing: no
// delivered job leaves the record, and listed again it is answered, not printed.
TEST_F(JournalFaults, APlantedProgramTimeDropsNoJob) {
    list({"d"});
    pass();
    ASSERT_EQ(sim->printed().size(), 1u);
    const auto note = dir.path / FISCAL_JOURNAL_NOTE_FILE;
    for (const char* where : {"a line", "fiscal_time.json", "both, near the top of the range", "the note, 40 days on",
                              "the note, at its ceiling", "the note gone, fiscal_time.json 40 days on"}) {
        SCOPED_TRACE(where);
        const std::string w = where;
        const std::string value = w.starts_with("both")            ? "9223372036854775807"
                                  : w.find("40 days") != w.npos     ? std::to_string(journal_run_time() + 40 * DAY)
                                  : w.find("ceiling") != w.npos     ? std::to_string(PROGRAM_TIME_CEILING)
                                                                    : "400000000";
        if (w.starts_with("a line") || w.starts_with("both")) {
            std::ofstream(journal(), std::ios::app)
                << R"({"job_id":"x","receipt_number":"X","step":"failed","at":1,"program_time":)" << value << "}\n";
        }
        if (w.find("fiscal_time.json") != w.npos || w.starts_with("both")) {
            ASSERT_TRUE(write_file_whole(dir.path / FISCAL_TIME_FILE, R"({"seconds":)" + value + "}", 0600));
        }
        if (w.starts_with("the note gone")) std::filesystem::remove(note);
        if (w.starts_with("the note,")) {
            // Planted between two runs, the journal left as it was.
            std::string text = read_file_bounded(note, 1 << 20).value_or("");
            const auto at = text.find(R"("program_time": )");
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, text.find_first_of(",\n}", at + 16) - at, R"("program_time": )" + value);
            ASSERT_TRUE(write_file_whole(note, text, 0600));
        }
        start_again();
        EXPECT_TRUE(warning_ids().empty());
        EXPECT_LT(journal_run_time(), 1000);
        start_again();
        ASSERT_TRUE(journal_fate("d").has_value());
        list({"d"});
        pass();
        EXPECT_EQ(sim->printed().size(), 1u);
        EXPECT_TRUE(warning_ids().empty());
    }
}

// After a damage warning is marked checked, a job of which only a settling line could be read
// does not print again: the staff is warned of it instead.
TEST_F(JournalFaults, AJobWithOnlyASettlingLineReadableNeverPrintsAgain) {
    std::string text = "not a line\n";
    for (const char* step : {"delivered", "undelivered", "given_up"})
        text += std::string(R"({"job_id":"s-)") + step + R"(","receipt_number":"P/1","step":")" + step + R"(","at":1})" + "\n";
    ASSERT_TRUE(plant_journal(text));
    start_again();
    EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
    dismiss(JOURNAL_DAMAGED_WARNING);
    list({"s-delivered", "s-undelivered", "s-given_up"});
    pass();
    EXPECT_TRUE(sim->printed().empty());
    EXPECT_TRUE(status().message.starts_with("Zlecenie paragonu P/1 wróciło")) << status().message;
    for (const char* id : {"s-delivered", "s-undelivered", "s-given_up"})
        EXPECT_EQ(job_action(journal_fate(id)), JobAction::Warn) << id;
}

// An older version's outcome file that cannot be read, naming a print under way: nothing prints
// until a person has looked; then the file is kept aside whole and printing goes on.
TEST_F(JournalFaults, AnUnreadableOldOutcomeFileStopsThePrintingUntilAPersonHasLooked) {
    auto path = fiscal_outbox_path(app);
    ASSERT_TRUE(path);
    const std::string bytes = R"({"printing": {"job_id": "j-1", "receipt_number": "P/1", "began_un)";
    ASSERT_TRUE(write_file_whole(*path, bytes, 0600));
    start_again();
    list({"j-1", "j-2"});
    pass();
    EXPECT_TRUE(sim->printed().empty());
    EXPECT_TRUE(status().message.starts_with("Plik fiscal_outbox.json jest nieczytelny (")) << status().message;
    EXPECT_EQ(warning_ids(), std::vector<std::string>{OUTBOX_DAMAGED_WARNING});
    EXPECT_EQ(read_file_bounded(*path, 1 << 20).value_or(""), bytes);

    start_again();
    pass();
    EXPECT_TRUE(sim->printed().empty());

    dismiss(OUTBOX_DAMAGED_WARNING);
    EXPECT_FALSE(std::filesystem::exists(*path));
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().filename().string().starts_with("fiscal_outbox.json.unreadable-"))
            kept.push_back(read_file_bounded(entry.path(), 1 << 20).value_or(""));
    EXPECT_EQ(kept, std::vector<std::string>{bytes});
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
}

namespace {

// Another copy of the program that runs while the test lasts: a print it has begun is printing
// now, never one a crash cut off.
struct RunningCopy {
    pid_t pid = -1;
    ProcessIdentity who;
    RunningCopy() {
        int words[2];
        if (::pipe(words) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            const ProcessIdentity& me = this_process();
            const std::string said = me.boot + " " + std::to_string(me.pid) + " " + std::to_string(me.start) + "\n";
            (void)!::write(words[1], said.data(), said.size());
            for (;;) ::pause();
        }
        ::close(words[1]);
        std::string heard;
        char c;
        while (::read(words[0], &c, 1) == 1 && c != '\n') heard += c;
        ::close(words[0]);
        std::istringstream in(heard);
        in >> who.boot >> who.pid >> who.start;
    }
    ~RunningCopy() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

// A record grown past what is read at once is damage of its own: the same warning, and once it is
// marked checked, the file is kept aside (the same file under a second name: no copy of it) and a
// fresh record takes its place, each job's story once, far under the limit, whatever the old file
// held: one job's lines again and again, more settled jobs than any clinic keeps, or prints begun
// that nothing vouches for (lines past the note's length), grown while the program runs or between
// two runs. The stories the note vouches for stay: a receipt printed before never prints again.
TEST_F(JournalFaults, ARecordLargerThanItsReadLimitIsDamageAPersonCanClear) {
    RunningCopy other;
    ASSERT_GT(other.pid, 0);
    struct Case {
        const char* what;
        bool distinct;      // every line a job of its own
        bool between_runs;  // grown while the program was not running
        bool begun;         // prints another copy that runs has begun, never settled
    };
    const std::vector<Case> cases = {
        {"one job's lines again and again, while running", false, false, false},
        {"a hundred thousand settled jobs, while running", true, false, false},
        {"a hundred thousand settled jobs, between two runs", true, true, false},
        {"prints begun past the note's length, between two runs", true, true, true},
    };
    // Long lines: the limit is passed with fewer of them to read.
    const std::string number(512, 'F');
    const JournalLine begun = journal_line("x", number, PrintStep::Begun);
    const JournalLine delivered = journal_line("x", number, PrintStep::Delivered);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        // Three receipts printed and delivered, then one never listed before.
        std::vector<std::string> jobs;
        for (int i = 1; i <= 3; ++i) jobs.push_back("j-" + std::to_string(n) + "-" + std::to_string(i));
        const std::string next = "k-" + std::to_string(n);
        auto list_all = [&] {
            for (const auto& id : jobs) list({id.c_str()});
            list({next.c_str()});
        };
        for (const auto& id : jobs) list({id.c_str()});
        pass();
        for (const auto& id : jobs) ASSERT_EQ(journal_fate(id)->state, FateState::Delivered) << id;
        const auto printed = sim->printed().size();
        if (c.between_runs) forget_memory();
        {
            std::ofstream out(journal(), std::ios::app);
            std::size_t written = 0;
            for (std::size_t i = 0; written <= (64u << 20); ++i) {
                JournalLine l = c.begun ? begun : delivered;
                l.job_id = c.distinct ? "filler-" + std::to_string(n) + "-" + std::to_string(i) : "filler";
                l.at = 1;
                if (c.begun) l.by = other.who;
                const std::string line = encode_journal_line(l);
                out << line;
                written += line.size();
            }
        }
        // Its size is looked at before anything is read.
        if (c.between_runs) start_again();
        list_all();
        pass();
        EXPECT_EQ(sim->printed().size(), printed);
        EXPECT_TRUE(status().message.find("wiekszy niz 64 MiB") != std::string::npos) << status().message;
        EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        start_again();
        list_all();
        pass();
        EXPECT_EQ(sim->printed().size(), printed);
        EXPECT_TRUE(status().message.find("wiekszy niz 64 MiB") != std::string::npos) << status().message;
        EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});

        struct stat before {};
        ASSERT_EQ(::stat(journal().c_str(), &before), 0);
        // The check folds the whole file: it is given the time that takes on a busy machine.
        dismiss(JOURNAL_DAMAGED_WARNING, std::chrono::minutes(10));
        EXPECT_TRUE(warning_ids().empty());
        // Stories left out are said, once: the copy kept aside still tells them.
        EXPECT_EQ(status().last_error.has_value(), c.distinct);
        if (c.distinct) {
            EXPECT_NE(status().last_error.value_or("").find("nie zmiescil"), std::string::npos) << *status().last_error;
        }
        EXPECT_LE(std::filesystem::file_size(journal()), 16u << 20);
        const auto aside = kept_aside();
        ASSERT_EQ(aside.size(), 1u);
        struct stat kept {};
        ASSERT_EQ(::stat(aside[0].c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, before.st_ino);
        // The stories of the receipts printed before stay; a new job prints once.
        for (const auto& id : jobs) EXPECT_EQ(journal_fate(id).value_or(JobFate{}).state, FateState::Delivered) << id;
        list_all();
        pass();
        EXPECT_EQ(sim->printed().size(), printed + 1);
        start_again();
        EXPECT_TRUE(warning_ids().empty());
        list_all();
        pass();
        EXPECT_EQ(sim->printed().size(), printed + 1);
        std::filesystem::remove(aside[0]);
    }
}

// A damage warning marked checked while a receipt of this process is under way (its outcome not
// on record yet): the change waits for the thread that prints, and the print is never taken for
// one a crash cut off.
TEST_F(JournalFaults, AWarningCheckedWhileAReceiptPrintsLeavesThatReceiptAlone) {
    raise_fiscal_warning(app, JOURNAL_DAMAGED_WARNING, std::nullopt, "Dziennik paragonow jest uszkodzony.");
    ASSERT_TRUE(print_journal_ready(app));
    std::unique_lock printer(PRINTER_LOCK());
    ASSERT_EQ(journal_claim_print(app, "e-1", "P/e-1").value_or(PrintClaim::OnRecord), PrintClaim::Claimed);
    std::thread page([&] { dismiss(JOURNAL_DAMAGED_WARNING); });
    // The receipt's end comes back only now; the page's change is made after it, on this thread's
    // terms.
    EXPECT_EQ(job_action(journal_fate("e-1")), JobAction::Skip);
    const auto body = job_result_body(JobOutcome(PrintedReceipt{{}, std::string("17")}));
    EXPECT_TRUE(journal_step(app, "e-1", "P/e-1", PrintStep::Printed, body).value_or(false));
    printer.unlock();
    page.join();
    EXPECT_TRUE(warning_ids().empty());
    EXPECT_EQ(journal_fate("e-1")->outcome, PrintStep::Printed);
    EXPECT_TRUE(results_of("e-1").empty());
}

// An older version's outcome file naming a job whose line the record cannot hold would stop the
// import at every pass: it is left for a person to look at, as an unreadable one is, and once it
// is marked checked, printing goes on.
TEST_F(JournalFaults, AnOldOutcomeFileWithALineTooLongForTheRecordWaitsForAPerson) {
    auto path = fiscal_outbox_path(app);
    ASSERT_TRUE(path);
    const std::string id(70 * 1024, 'o');
    ASSERT_TRUE(write_file_whole(*path,
                                 R"({"outbox":[{"job_id":")" + id + R"(","receipt_number":"P/o","first_failure_unix":1,)"
                                 R"("body":{"fiscalNumber":"5","outcome":"printed"}}],"abandoned":{},"printing":null})",
                                 0600));
    start_again();
    list({"j-1"});
    pass();
    EXPECT_TRUE(sim->printed().empty());
    EXPECT_EQ(warning_ids(), std::vector<std::string>{OUTBOX_DAMAGED_WARNING});
    dismiss(OUTBOX_DAMAGED_WARNING);
    EXPECT_FALSE(std::filesystem::exists(*path));
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_TRUE(print_journal_ready(app));
}

// A claimed print is never taken for one a crash cut off while this process runs, whoever looks.
TEST_F(JournalFaults, ThisProcesssPrintUnderWayIsNeverCutOff) {
    ASSERT_TRUE(print_journal_ready(app));
    ASSERT_EQ(journal_claim_print(app, "e-2", "P/e-2").value_or(PrintClaim::OnRecord), PrintClaim::Claimed);
    EXPECT_TRUE(journal_cut_off().empty());
    dismiss(JOURNAL_DAMAGED_WARNING);
    EXPECT_FALSE(journal_fate("e-2")->outcome.has_value());
    EXPECT_TRUE(warning_ids().empty());
    // The same line read by the next run is a print the end of the program cut off.
    start_again();
    EXPECT_EQ(journal_fate("e-2")->outcome, PrintStep::Uncertain);
    EXPECT_EQ(warning_ids(), std::vector<std::string>{"cut-off:e-2"});
}

// The old outcome file's import decides on the journal as it is now: what another copy appended
// meanwhile (the job's report delivered) is not written over with a print begun again.
TEST_F(JournalFaults, TheOldOutcomeFileIsTakenInOnTheRecordAsItIsNow) {
    list({"a"});
    pass();
    ASSERT_TRUE(print_journal_ready(app));
    // Another copy of the program printed and delivered o-1 after this one read the file.
    {
        std::ofstream out(journal(), std::ios::app);
        for (const char* step : {"begun", "printed", "delivered"})
            out << R"({"job_id":"o-1","receipt_number":"P/o-1","step":")" << step << R"(","at":1,"program_time":0})" "\n";
    }
    auto path = fiscal_outbox_path(app);
    ASSERT_TRUE(path);
    ASSERT_TRUE(write_file_whole(*path,
                                 R"({"outbox":[{"job_id":"o-1","receipt_number":"P/o-1","first_failure_unix":1,)"
                                 R"("body":{"fiscalNumber":"5","outcome":"printed"}}],"abandoned":{},"printing":null})",
                                 0600));
    ASSERT_TRUE(import_fiscal_outbox(app));
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_EQ(journal_fate("o-1")->state, FateState::Delivered);
    const std::string text = read_file_bounded(journal(), 1 << 20).value_or("");
    EXPECT_EQ(text.rfind(R"("job_id":"o-1")"), text.find(R"("job_id":"o-1","receipt_number":"P/o-1","step":"delivered")"));
    EXPECT_TRUE(outbox_ids().empty());
}

// From the first moment after a start, the status says what the program does: sending the results
// that wait, or waiting for jobs; never that no printer is configured.
TEST_F(JournalFaults, TheStatusAfterAStartSaysWhatTheProgramDoes) {
    config_in_file();
    start_again();
    EXPECT_EQ(status().state, "idle");
    EXPECT_EQ(status().message, WAITING_FOR_JOBS);
    fiscal.fail_results(FakeFiscal::ResultFault::AnswerLost, REPORT_ATTEMPTS);
    list({"a"});
    pass();
    ASSERT_EQ(outbox_ids(), std::vector<std::string>{"a"});
    start_again();
    EXPECT_EQ(status().state, "idle");
    EXPECT_EQ(status().message, SENDING_WAITING_RESULTS);
}

// A job whose own line the record cannot hold (a receipt number of 100 KiB) is refused as its own
// fault and reported failed with why, whether or not the printer opens; the job after it prints.
TEST_F(JournalFaults, AJobTooLongForTheRecordIsRefusedAloneAndTheNextPrints) {
    const std::string number(100 * 1024, '7');
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "the printer opens" : "the printer cannot be opened");
        const std::string id = opens ? "long-1" : "long-2";
        const std::string next = opens ? "j-2" : "j-3";
        const auto printed = sim->printed().size();
        if (!opens) open_failure = "Nie moge otworzyc portu";
        fiscal.add_job(fiscal_job(id, number));
        list({next.c_str()});
        pass();
        ASSERT_EQ(results_of(id).size(), 1u);
        const auto body = nlohmann::json::parse(results_of(id)[0].body);
        EXPECT_EQ(body["outcome"], "failed");
        EXPECT_EQ(body["error"], unrecordable_job_text(number));
        EXPECT_TRUE(std::string(body["error"]).starts_with("Zlecenie paragonu 7777777777777777777777777777777777777777... "
                                                          "odrzucone"));
        if (opens) {
            EXPECT_EQ(sim->printed().size(), printed + 1);
            EXPECT_EQ(status().message, "Gotowa.");
            EXPECT_EQ(status().failed_total, 1u);
            continue;
        }
        // The job after it is reported failed with the printer's own text, and prints once the
        // printer is back.
        ASSERT_EQ(results_of(next).size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(results_of(next)[0].body)["error"], *open_failure);
        open_failure.reset();
        list({next.c_str()});
        pass();
        EXPECT_EQ(sim->printed().size(), printed + 1);
        EXPECT_EQ(status().message, "Gotowa.");
    }
}

// A step that cannot be written while another copy holds the file is held in memory only when the
// record can hold it: a line too long for it is refused alone, and once the file is free again the
// record goes on and so does the printing.
TEST_F(JournalFaults, AStepHeldWhileTheFileCannotBeWrittenPassesTheLengthCheck) {
    list({"a"});
    pass();
    {
        UniqueFd other(::open(journal().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(other.is_open());
        ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
        const std::string id(70 * 1024, 'x');
        auto change = journal_change(app, id, [&](const std::optional<JobFate>&) {
            return std::vector<JournalLine>{journal_line(id, "P/x", PrintStep::Failed)};
        });
        ASSERT_FALSE(change);
        EXPECT_NE(change.error().find("dluzszy niz 64 KiB"), std::string::npos) << change.error();
    }
    EXPECT_TRUE(print_journal_ready(app));
    list({"b"});
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
    EXPECT_EQ(status().message, "Gotowa.");
}

// What the run that found the damage knew of the jobs is part of the damage: kept beside the
// journal, vouched for by the note as the journal is, and taken in by the check. Missing where the
// note says it was written, unreadable, or other than the note says it was written (emptied, or
// rewritten as a valid line of another job), it never lets a check pass in silence: the first
// check only says so in the warning, and the next goes on without it. Left on disk with the note
// and the warnings gone, it is damage at a start all the same.
TEST_F(JournalFaults, WhatTheRunThatFoundTheDamageKnewIsPartOfTheDamage) {
    struct Case {
        const char* what;
        std::function<void()> change;  // between two runs
        bool told;                     // the first check only says it was lost
        bool aside;                    // the check keeps what stood there aside
    };
    const std::vector<Case> cases = {
        {"as it was left", [] {}, false, false},
        {"garbage bytes", [&] { ASSERT_TRUE(write_file_whole(known(), "\x01\x02 not a line\n{\"job_id\"", 0600)); }, true, true},
        {"a folder", [&] {
             std::filesystem::remove(known());
             std::filesystem::create_directory(known());
         }, true, true},
        {"removed", [&] { std::filesystem::remove(known()); }, true, false},
        {"emptied", [&] { std::filesystem::resize_file(known(), 0); }, true, true},
        {"rewritten as one valid line of another job", [&] {
             ASSERT_TRUE(write_file_whole(
                 known(), R"({"job_id":"zz","receipt_number":"P/zz","step":"delivered","at":1,"program_time":0})" "\n", 0600));
         }, true, true},
        {"left alone, the note and the warnings gone", [&] {
             std::filesystem::remove(dir.path / FISCAL_JOURNAL_NOTE_FILE);
             std::filesystem::remove(dir.path / FISCAL_WARNINGS_FILE);
         }, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string seen = "a" + std::to_string(++n);
        const std::string next = "b" + std::to_string(n);
        list({seen.c_str()});
        pass();
        const auto printed = sim->printed().size();
        // Found while the program runs, then the program ends before anyone looked.
        std::filesystem::resize_file(journal(), 0);
        list({next.c_str()});
        pass();
        ASSERT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        ASSERT_TRUE(std::filesystem::exists(known()));
        c.change();
        start_again();
        EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        if (c.told) {
            const std::string text = refused(JOURNAL_DAMAGED_WARNING);
            EXPECT_NE(text.find("fiscal_journal.ndjson.known"), std::string::npos) << text;
            ASSERT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
            EXPECT_EQ(status().warnings[0].text, text);
            EXPECT_TRUE(kept_aside().empty());
            // Told, it stays told across a restart.
            start_again();
            EXPECT_EQ(status().warnings.at(0).text, text);
        }
        dismiss(JOURNAL_DAMAGED_WARNING);
        EXPECT_TRUE(warning_ids().empty());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(known())));
        EXPECT_EQ(kept_aside(known().filename().string()).size(), c.aside ? 1u : 0u);
        list({seen.c_str(), next.c_str()});
        pass();
        // A receipt that run saw print prints again only where what it knew was lost, and the staff
        // was told to compare the printer's last receipts first.
        EXPECT_EQ(sim->printed().size(), printed + (c.told ? 2 : 1));
        start_again();
        EXPECT_TRUE(warning_ids().empty());
        for (const auto& p : kept_aside()) std::filesystem::remove(p);
        for (const auto& p : kept_aside(known().filename().string())) std::filesystem::remove_all(p);
    }
}
