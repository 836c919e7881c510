// The job loop when the program ends during a print, the disk refuses the outcome of a printed
// receipt, the print itself is cut off, an earlier version's outcome file is damaged or a thread
// cannot start: no receipt is ever printed twice and none of it happens without a word in the
// fiscal status.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "fiscal/worker/job_loop.h"
#include "fiscal/worker/print_journal_internal.h"
#include "fiscal_job_fixture.h"
#include "support/printers/stepped_printer.h"
#include "support/small_disk.h"
#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

struct CutOff {};

const std::string OUTCOME_NOT_ON_FILE = "Paragon P/1 wydrukowany. Nie moge zapisac dziennika paragonow (fiscal_journal.ndjson): ";
const std::string NOT_ON_FILE = "Nie moge zapisac dziennika paragonow (fiscal_journal.ndjson): ";

struct JobLoopFaults : FiscalJobTest {
    std::function<void(const Payload&)> step = [](const Payload&) {};

    JobLoopFaults() {
        auto open = deps.open_printer;
        deps.open_printer = [this, open](AppHandle& a, const FiscalConfig& c, bool follow) -> OpenedPrinter {
            auto opened = open(a, c, follow);
            if (!opened || !*opened) return opened;
            return std::unique_ptr<FiscalPrinter>(
                std::make_unique<SteppedPrinter>(std::move(*opened), [this](const Payload& p) { step(p); }));
        };
    }

    std::string journal_file() {
        auto text = read_file_bounded(app.config_dir / FISCAL_JOURNAL_FILE, 1 << 20);
        return text ? *text : "";
    }

    // Fills the disk so that no further step of the record fits: a short append still fits in the
    // last page of the file, so the file is first made to end where its page does, with a line of a
    // job that never printed.
    void fill_to_the_journal(SmallDisk& disk) {
        const auto path = disk.path() / FISCAL_JOURNAL_FILE;
        const std::size_t size = std::filesystem::file_size(path);
        const std::string head = R"({"job_id":"pad","receipt_number":")", tail = R"(","step":"failed","at":0})" "\n";
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t room = (page - (size + head.size() + tail.size()) % page) % page;
        std::ofstream(path, std::ios::app) << head << std::string(room, 'x') << tail;
        disk.fill();
    }

    // Prints j-1 on a settings folder moved onto `disk`, which runs full as the receipt prints: its
    // outcome is held in memory only, and the service takes no report of it.
    void print_with_the_outcome_held_back(SmallDisk& disk) {
        config_on(disk);
        fiscal.add_job(fiscal_job("j-1", "P/1"));
        step = [&](const Payload&) { fill_to_the_journal(disk); };
        for (int i = 0; i < 3; ++i) cloud.queue("POST", fiscal_result_path("j-1"), FakeReply::closed());
        pass();
        ASSERT_EQ(sim->printed().size(), 1u);
        EXPECT_TRUE(status().message.starts_with(OUTCOME_NOT_ON_FILE)) << status().message;
    }

    // The disk has room again, the program starts again and takes one pass: j-1 is not printed
    // again and its one report is `body`.
    void restart_with_room_and_expect_one_report(SmallDisk& disk, const nlohmann::json& body) {
        std::filesystem::remove(disk.path() / ".filler");
        restart();
        pass();
        EXPECT_EQ(sim->printed().size(), 1u);
        ASSERT_EQ(fiscal.results().size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(fiscal.results()[0].body), body);
    }

    // Moves the settings folder onto a small disk of its own, so a test can fill it.
    void config_on(const SmallDisk& disk) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            std::filesystem::copy(entry.path(), disk.path() / entry.path().filename());
        app.config_dir = disk.path();
    }
};


}  // namespace

TEST_F(JobLoopFaults, EndingWaitsForTheReceiptBeingPrintedAndBeginsNoOther) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    std::promise<void> printing, go, report_arrived, answer_report;
    std::shared_future<void> go_on = go.get_future().share(), answer = answer_report.get_future().share();
    step = [&](const Payload&) {
        printing.set_value();
        go_on.wait();
    };
    // The report waits, so what the file holds when the ending returns stays to be seen. The
    // service keeps the job listed.
    std::atomic<bool> arrived{false};
    cloud.route("POST", fiscal_result_path("j-1"), [&](const FakeRequest&) {
        if (!arrived.exchange(true)) report_arrived.set_value();
        answer.wait();
        return FakeReply::text(204, "");
    });

    std::thread pass_thread([&] { pass(); });
    printing.get_future().wait();
    std::promise<std::string> file_at_end;
    std::thread ending([&] {
        finish_receipts_before_exit();
        file_at_end.set_value(journal_file());
    });
    while (!receipts_stopped()) std::this_thread::yield();
    go.set_value();

    // The ending came back only once the printed receipt's outcome was on file.
    const std::string on_file = file_at_end.get_future().get();
    EXPECT_NE(on_file.find(R"({"job_id":"j-1","receipt_number":"P/1","step":"printed")"), std::string::npos) << on_file;
    EXPECT_NE(on_file.find(R"("outcome":"printed")"), std::string::npos) << on_file;
    ending.join();
    report_arrived.get_future().wait();
    answer_report.set_value();
    pass_thread.join();

    // The second job never began: not printed, not reported, so still listed for the next start;
    // and no later pass begins a receipt either (the first, listed again, is only answered with
    // its outcome).
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_EQ(result_paths(), std::vector<std::string>{fiscal_result_path("j-1")});
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    for (const auto& path : result_paths()) EXPECT_EQ(path, fiscal_result_path("j-1"));
}

TEST_F(JobLoopFaults, AnOutcomeThatCannotBeWrittenStopsThePrintingUntilItCanBe) {
    SmallDisk disk(256 * 1024);
    REQUIRE_SMALL_DISK(disk);
    config_on(disk);
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    step = [&](const Payload& p) {
        if (p.receiptNumber == "P/1") fill_to_the_journal(disk);
    };
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    ASSERT_EQ(fiscal.results().size(), 1u);  // the service is told all the same
    auto s = status();
    EXPECT_EQ(s.state, "error");
    EXPECT_TRUE(s.message.starts_with(OUTCOME_NOT_ON_FILE)) << s.message;
    EXPECT_EQ(s.last_error, s.message);

    // Still full: the printer is not even opened.
    const int opened = opens;
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_EQ(opens, opened);
    EXPECT_TRUE(status().message.starts_with(NOT_ON_FILE)) << status().message;

    std::filesystem::remove(disk.path() / ".filler");
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
    EXPECT_EQ(status().message, "Gotowa.");
}

TEST_F(JobLoopFaults, AfterACrashAReceiptWhoseOutcomeCouldNotBeWrittenIsNotPrintedAgain) {
    SmallDisk disk(256 * 1024);
    REQUIRE_SMALL_DISK(disk);
    ASSERT_NO_FATAL_FAILURE(print_with_the_outcome_held_back(disk));

    // The program dies with the outcome only in memory; the disk has room again at the restart.
    restart_with_room_and_expect_one_report(disk, {{"error", interrupted_print_text("P/1")}, {"outcome", "failed"}});
}

// The same outcome held back by a full disk, and the program ended normally rather than killed:
// its last step of the record gives up the room kept for a note of damage for it, so the start
// after it reports the receipt with its number.
TEST_F(JobLoopFaults, AtANormalEndAnOutcomeAFullDiskHeldBackGoesIntoTheRoomKeptOnTheDisk) {
    SmallDisk disk(256 * 1024);
    REQUIRE_SMALL_DISK(disk);
    ASSERT_NO_FATAL_FAILURE(print_with_the_outcome_held_back(disk));
    ASSERT_TRUE(std::filesystem::exists(disk.path() / FISCAL_JOURNAL_ROOM_FILE));

    journal_step_at_end(app);
    EXPECT_NE(journal_file().find(R"("step":"printed")"), std::string::npos) << journal_file();
    restart_with_room_and_expect_one_report(disk, {{"fiscalNumber", sim->printed()[0].number}, {"outcome", "printed"}});
    // Made again once the disk has room.
    EXPECT_TRUE(std::filesystem::exists(disk.path() / FISCAL_JOURNAL_ROOM_FILE));
}

TEST_F(JobLoopFaults, APrintCutOffIsShownAndReportedInsteadOfPrintedAgain) {
    for (bool restart_between : {true, false}) {
        SCOPED_TRACE(restart_between ? "after a restart" : "in the same run");
        const std::string id = restart_between ? "j-crash" : "j-broken";
        fiscal.add_job(fiscal_job(id, "P/" + id));
        const auto printed = sim->printed().size();
        // The process dies (or the pass breaks off) between the first byte and the outcome.
        step = [](const Payload&) { throw CutOff{}; };
        EXPECT_THROW(pass(), CutOff);
        step = [](const Payload&) {};
        const std::string text = interrupted_print_text("P/" + id);
        EXPECT_EQ(text, "Program zakonczyl sie w trakcie drukowania paragonu P/" + id +
                            ". Sprawdz na drukarce, czy paragon sie wydrukowal; nie drukuje go ponownie.");
        if (restart_between) {
            restart();
            restore_fiscal_outbox_at_start(app);  // what the start-up does; restart() has read the file already
        }
        // Broken off in this run, it went on record at once as one that may have printed, and the
        // staff is asked to look, also after a restart.
        const auto ids = warning_ids();
        EXPECT_NE(std::find(ids.begin(), ids.end(), "cut-off:" + id), ids.end());

        pass();
        EXPECT_EQ(sim->printed().size(), printed);
        const auto results = fiscal.results();
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back().job_id, id);
        EXPECT_EQ(nlohmann::json::parse(results.back().body), (nlohmann::json{{"error", text}, {"outcome", "failed"}}));
        EXPECT_TRUE(outbox_ids().empty());
    }
}

TEST_F(JobLoopFaults, AnUnreadableOutcomeFileOfAnEarlierVersionIsKeptAsideAndNeverOverwritten) {
    auto path = fiscal_outbox_path(app);
    ASSERT_TRUE(path);
    const std::string damaged = "{\"outbox\": [{\"job_id\": \"j-7\", \"receipt_n";
    std::vector<std::filesystem::path> kept;
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(write_file_whole(*path, damaged + std::to_string(start), 0600));
        reset_fiscal_state();
        restore_fiscal_outbox_at_start(app);
        const auto s = status();
        EXPECT_EQ(s.state, "error");
        EXPECT_TRUE(s.message.starts_with("Plik fiscal_outbox.json jest nieczytelny (")) << s.message;
        EXPECT_EQ(s.last_error, s.message);
        // Left as it is until a person has looked; then kept aside under a name of its own.
        EXPECT_TRUE(std::filesystem::exists(*path));
        ASSERT_TRUE(fiscal_warning_checked(app, OUTBOX_DAMAGED_WARNING));
        EXPECT_FALSE(std::filesystem::exists(*path));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("fiscal_outbox.json.unreadable-") ||
                std::find(kept.begin(), kept.end(), entry.path()) != kept.end())
                continue;
            kept.push_back(entry.path());
        }
        // Outcomes go to the record now; nothing takes the old name, and the kept copy stays as it was.
        note_report_undelivered(app, "j-8", "P/8", job_result_body(PrintedReceipt{"", "8"}));
        EXPECT_FALSE(std::filesystem::exists(*path));
    }
    ASSERT_EQ(kept.size(), 2u);
    for (int start = 0; start < 2; ++start) {
        auto text = read_file_bounded(kept[start], 1 << 20);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, damaged + std::to_string(start));
    }
}

TEST_F(JobLoopFaults, AFiscalThreadThatCannotStartIsShownInTheStatus) {
    AppHandlePtr handle(&app, [](AppHandle*) {});
    std::vector<std::string> asked;
    start_fiscal_threads(handle, [&](std::size_t, const std::string& name, std::function<void()>) -> Status {
        asked.push_back(name);
        return fail("Resource temporarily unavailable");
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"fiscal-jobs"}));
    const auto events = status_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Nie moge uruchomic watku paragonow: Resource temporarily unavailable");
    EXPECT_EQ(status().state, "error");
    EXPECT_EQ(status().last_error, events[0].message);
}

// A damage found while the settings folder is full outlives a kill. Appends still fit in the last
// page of the record while the note cannot be written, so the note falls behind; a line past it is
// then written over under the running program (still a line of the record, of another job). Room
// kept on the disk for this is given up: the note puts the damage on record, and the next start,
// the disk still full, stops for a person's check and prints nothing until it.
TEST_F(JobLoopFaults, ADamageFoundOnAFullDiskStopsTheNextStartToo) {
    SmallDisk disk(256 * 1024);
    REQUIRE_SMALL_DISK(disk);
    config_on(disk);
    fiscal.add_job(fiscal_job("j-0", "P/0"));
    pass();
    ASSERT_TRUE(std::filesystem::exists(disk.path() / FISCAL_JOURNAL_ROOM_FILE));
    disk.fill();
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    ASSERT_EQ(sim->printed().size(), 2u);
    const auto path = disk.path() / FISCAL_JOURNAL_FILE;
    {
        const std::string text = read_file_bounded(path, 1 << 20).value_or("");
        const auto at = text.rfind(R"("job_id":"j-1")");
        ASSERT_NE(at, std::string::npos);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(at + 12)), 1);
        ::close(fd);
    }
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
    EXPECT_TRUE(journal_damage());
    // Killed: the next start has only the files, on a disk still full.
    start_again();
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
    EXPECT_NE(status().message.find("jest uszkodzony"), std::string::npos) << status().message;
    // Room again, and a person's look: no receipt printed before is printed again.
    std::filesystem::remove(disk.path() / ".filler");
    ASSERT_TRUE(fiscal_warning_checked(app, JOURNAL_DAMAGED_WARNING));
    pass();
    EXPECT_EQ(sim->printed().size(), 3u);
    pass();
    EXPECT_EQ(sim->printed().size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(disk.path() / FISCAL_JOURNAL_ROOM_FILE));
}

// A damage this copy found and showed, which a person checked in another copy on the same settings
// folder: this copy's next pass follows the fresh record, the warning and the damage's text leave
// its status, and a job held back prints once.
TEST_F(JobLoopFaults, ADamageCheckedInAnotherCopyLeavesThisCopysStatusAtItsNextPass) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    ASSERT_EQ(sim->printed().size(), 1u);
    journal_internal::Journal other;
    other.self_as = ProcessIdentity{"boot", 424242, 1};
    other.check_patience = std::chrono::milliseconds(0);
    {
        journal_internal::UseJournal use(other);
        ASSERT_TRUE(print_journal_ready(app));
    }
    std::filesystem::resize_file(app.config_dir / FISCAL_JOURNAL_FILE, 0);
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    ASSERT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
    {
        journal_internal::UseJournal use(other);
        ASSERT_TRUE(start_fresh_journal(app));
    }
    pass();
    EXPECT_TRUE(warning_ids().empty());
    EXPECT_EQ(status().message.find("uszkodzony"), std::string::npos) << status().message;
    EXPECT_EQ(sim->printed().size(), 2u);
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
}
