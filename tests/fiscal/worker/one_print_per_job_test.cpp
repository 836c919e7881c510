// A job is printed once: a service that lists it again after its result was taken, a restart after
// any step of its record, a damaged record or outcome file, a disk too full for anything but a
// short append, a printer whose answer to the end of a receipt is late or lost (with or without
// the program ending meanwhile) and a footer reached under another path never give a customer a
// second receipt or another buyer's NIP. What the staff must look at on the printer stays listed
// until they dismiss it.
#include <sys/stat.h>

#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "fiscal/drivers/elzab_esc.h"
#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal/worker/job_loop.h"
#include "fiscal_job_fixture.h"
#include "support/command_call.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/stepped_printer.h"
#include "support/small_disk.h"
#include "support/printers/thermal_sim.h"
#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

nlohmann::json body_of(const ReceivedResult& r) { return nlohmann::json::parse(r.body); }

// A Posnet printer that reads its receipt counter before a receipt but refuses the second reading,
// after an end it did not confirm: the counter cannot settle it.
SimFault counter_not_read_again() {
    SimFault f = SimFault::refuse("scnt", "50");
    f.skip = 1;
    return f;
}

struct OnePrintPerJob : FiscalJobTest {
    std::string file(const char* name) {
        auto text = read_file_bounded(dir.path / name, 1 << 20);
        return text ? *text : "";
    }
    void given_up_says(PrintStep step, const std::string& given_up, const std::string& returned);
    // A receipt with the buyer's NIP on a printer that refuses it as the buyer's field: the NIP
    // goes to the footer, which the printer keeps, as it refuses the footer without it that
    // follows the receipt.
    void print_with_a_nip_left_in_the_footer() {
        config.cashier = "";
        auto with_nip = fiscal_job("j-1", "P/1");
        with_nip["payload"]["buyerTaxId"] = "1234567890";
        with_nip["payload"]["buyerTaxIdRequired"] = true;
        sim->add_fault(SimFault::refuse("trnipset", "2031"));
        SimFault footer_refused = SimFault::refuse("ftrcfg", "2055");
        footer_refused.skip = 1;
        sim->add_fault(footer_refused);
        fiscal.add_job(with_nip);
        pass();
        ASSERT_EQ(sim->printed().size(), 1u);
        EXPECT_TRUE(sim->printed()[0].footer_nip);
    }
};

}  // namespace

TEST_F(OnePrintPerJob, ASettledJobListedAgainIsAnsweredWithItsOutcomeNotPrinted) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    ASSERT_EQ(sim->printed().size(), 1u);
    ASSERT_EQ(results_of("j-1").size(), 1u);
    const auto printed = body_of(results_of("j-1")[0]);
    EXPECT_EQ(printed["outcome"], "printed");

    // A lagging replica lists it again, in this run and after a restart.
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "in the same run");
        if (restarted) start_again();
        fiscal.add_job(fiscal_job("j-1", "P/1"));
        pass();
        EXPECT_EQ(sim->printed().size(), 1u);
        const auto sent = results_of("j-1");
        ASSERT_EQ(sent.size(), restarted ? 3u : 2u);
        EXPECT_EQ(body_of(sent.back()), printed);
        EXPECT_EQ(status().message, "Gotowa. Brak paragonow do wydruku.");
    }
}

TEST_F(OnePrintPerJob, AnEarlierVersionsOutcomeFileKeptAsideLosesNoPrintedJob) {
    fiscal.take_results(false);
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    ASSERT_EQ(sim->printed().size(), 1u);
    ASSERT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});

    // The file is damaged while the program is down; printing waits until a person has looked.
    auto path = fiscal_outbox_path(app);
    ASSERT_TRUE(path);
    ASSERT_TRUE(write_file_whole(*path, "{\"outbox\": [{\"job_id\": \"j-1\", \"rec", 0600));
    start_again();
    // The record keeps the outcome waiting for the service, whatever became of that file.
    EXPECT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});
    const auto ids = warning_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], OUTBOX_DAMAGED_WARNING);
    EXPECT_EQ(status().warnings[0].receipt_number, std::nullopt);

    fiscal.take_results(true);
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    const auto sent = results_of("j-1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body_of(sent[0]), (nlohmann::json{{"fiscalNumber", "101"}, {"outcome", "printed"}}));
}

// Each driver's end of a receipt carried out and answered too late or never, where the printer's
// counter cannot settle it (ELZAB reads none, THERMAL gave none before, Posnet refuses the second
// reading), with the program left running or ending during the wait (the ending returns once the
// outcome is on file; the report never goes out). After a restart the job is listed again:
// reported, not printed.
TEST_F(OnePrintPerJob, AnEndNotConfirmedIsReportedUncertainAndNeverPrintedAgain) {
    struct Driver {
        const char* name;
        std::function<std::pair<std::shared_ptr<PrinterSim>, std::function<std::unique_ptr<FiscalPrinter>()>>(bool late)>
            make;
        std::function<std::size_t(PrinterSim&)> printed;
    };
    const std::vector<Driver> drivers = {
        {"posnet",
         [this](bool late) {
             auto s = std::make_shared<PosnetSim>(SimTransport::Tcp, &clock);
             s->add_fault(SimFault::late("trend", late ? 8500ms : 1h));
             s->add_fault(counter_not_read_again());
             return std::pair{std::shared_ptr<PrinterSim>(s), std::function<std::unique_ptr<FiscalPrinter>()>([s] {
                                  return std::unique_ptr<FiscalPrinter>(std::make_unique<PosnetDriver>(s->open_link()));
                              })};
         },
         [](PrinterSim& s) { return static_cast<PosnetSim&>(s).printed().size(); }},
        {"elzab",
         [this](bool late) {
             auto s = std::make_shared<ElzabSim>(SimTransport::Tcp, &clock);
             s->add_fault(SimFault::late("$", late ? 10500ms : 1h));
             return std::pair{std::shared_ptr<PrinterSim>(s), std::function<std::unique_ptr<FiscalPrinter>()>([s] {
                                  return std::unique_ptr<FiscalPrinter>(std::make_unique<ElzabEscDriver>(s->open_link()));
                              })};
         },
         [](PrinterSim& s) { return static_cast<ElzabSim&>(s).printed().size(); }},
        {"thermal",
         [this](bool late) {
             auto s = std::make_shared<ThermalSim>(SimTransport::Tcp, &clock);
             SimFault f = SimFault::late("#n", late ? 8500ms : 1h);
             f.skip = 3;  // the status query after the end of a receipt of one line
             s->add_fault(f);
             return std::pair{std::shared_ptr<PrinterSim>(s), std::function<std::unique_ptr<FiscalPrinter>()>([s] {
                                  return std::unique_ptr<FiscalPrinter>(
                                      std::make_unique<ElzabThermalDriver>(s->open_link()));
                              })};
         },
         [](PrinterSim& s) { return static_cast<ThermalSim&>(s).printed().size(); }},
    };
    int n = 0;
    for (const auto& d : drivers)
        for (bool late : {true, false})
            for (bool ending : {false, true}) {
                const std::string id = "j-" + std::to_string(++n), number = "P/" + std::to_string(n);
                SCOPED_TRACE(std::string(d.name) + (late ? ", late" : ", never") + (ending ? ", ending" : ""));
                note_receipt_may_be_open(false);
                const auto made = d.make(late);
                const std::shared_ptr<PrinterSim> printer_sim = made.first;
                const std::function<std::unique_ptr<FiscalPrinter>()> open = made.second;
                std::thread ender;
                std::promise<std::string> journal_at_end;
                deps.open_printer = [&](AppHandle&, const FiscalConfig&, bool) -> OpenedPrinter {
                    if (!ending) return open();
                    return std::unique_ptr<FiscalPrinter>(std::make_unique<SteppedPrinter>(open(), [&](const Payload&) {
                        // The signal lands: the end of the program waits for this receipt.
                        ender = std::thread([&] {
                            finish_receipts_before_exit();
                            journal_at_end.set_value(file(FISCAL_JOURNAL_FILE));
                        });
                        while (!receipts_stopped()) std::this_thread::yield();
                    }));
                };
                // Ending, the program never gets to report.
                fiscal.take_results(!ending);
                fiscal.add_job(fiscal_job(id, number));
                pass();
                EXPECT_EQ(d.printed(*printer_sim), 1u);
                const std::string uncertain_start = "Drukarka nie potwierdzila zakonczenia paragonu " + number + ": ";
                if (ending) {
                    ender.join();
                    const std::string on_file = journal_at_end.get_future().get();
                    EXPECT_NE(on_file.find("\"job_id\":\"" + id + "\",\"receipt_number\":\"" + number +
                                           "\",\"step\":\"uncertain\""),
                              std::string::npos)
                        << on_file;
                } else {
                    const auto sent = results_of(id);
                    ASSERT_EQ(sent.size(), 1u);
                    EXPECT_EQ(body_of(sent[0])["outcome"], "failed");
                    EXPECT_TRUE(body_of(sent[0])["error"].get<std::string>().starts_with(uncertain_start));
                    fiscal.add_job(fiscal_job(id, number));  // listed again all the same
                }
                EXPECT_EQ(status().last_error.value_or("").substr(0, uncertain_start.size()), uncertain_start);

                start_again();
                fiscal.take_results(true);
                pass();
                EXPECT_EQ(d.printed(*printer_sim), 1u);
                const auto sent = results_of(id);
                ASSERT_FALSE(sent.empty());
                EXPECT_EQ(body_of(sent.back())["outcome"], "failed");
                EXPECT_TRUE(body_of(sent.back())["error"].get<std::string>().starts_with(uncertain_start))
                    << sent.back().body;
                const auto ids = warning_ids();
                EXPECT_NE(std::find(ids.begin(), ids.end(), "uncertain:" + id), ids.end());
            }
}

TEST_F(OnePrintPerJob, APrintCutOffIsReportedOnceAndNeverPrintedAgain) {
    // The program dies after the first byte.
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    ASSERT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::Claimed);
    start_again();
    EXPECT_EQ(status().last_error, interrupted_print_text("P/1"));
    EXPECT_EQ(warning_ids(), std::vector<std::string>{"cut-off:j-1"});
    pass();
    EXPECT_TRUE(sim->printed().empty());
    ASSERT_EQ(results_of("j-1").size(), 1u);
    EXPECT_EQ(body_of(results_of("j-1")[0]),
              (nlohmann::json{{"error", interrupted_print_text("P/1")}, {"outcome", "failed"}}));
    // Found once: the next start does not raise it again.
    ASSERT_TRUE(call_command(std::shared_ptr<FakeApp>(&app, [](FakeApp*) {}), "fiscal_dismiss_warning",
                             R"({"id":"cut-off:j-1"})")
                    .first);
    start_again();
    EXPECT_TRUE(warning_ids().empty());
}

TEST_F(OnePrintPerJob, AWarningStaysUntilItIsDismissed) {
    sim->add_fault(SimFault::late("trend", 1h));
    sim->add_fault(counter_not_read_again());
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    pass();
    // The second receipt prints: the status is ready again, the warning stays.
    auto s = status();
    EXPECT_EQ(s.message, "Gotowa.");
    EXPECT_EQ(s.last_error, std::nullopt);
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0].id, "uncertain:j-1");
    EXPECT_EQ(s.warnings[0].receipt_number, "P/1");
    EXPECT_TRUE(s.warnings[0].text.starts_with("Drukarka nie potwierdzila zakonczenia paragonu P/1: "));
    const auto json = fiscal_status_json(s);
    EXPECT_EQ(json["warnings"][0]["receipt_number"], "P/1");

    // The journal keeps it with the job, not the list of warnings: that list lost, it stands.
    EXPECT_EQ(file(FISCAL_WARNINGS_FILE).find("uncertain:j-1"), std::string::npos);
    std::filesystem::remove(dir.path / FISCAL_WARNINGS_FILE);
    start_again();
    EXPECT_EQ(warning_ids(), std::vector<std::string>{"uncertain:j-1"});
    std::shared_ptr<FakeApp> handle(&app, [](FakeApp*) {});
    auto [ok, answer] = call_command(handle, "fiscal_dismiss_warning", R"({"id":"uncertain:j-1"})");
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer["warnings"], nlohmann::json::array());
    EXPECT_TRUE(warning_ids().empty());
    EXPECT_NE(file(FISCAL_JOURNAL_FILE).find(R"("step":"checked")"), std::string::npos);
    start_again();
    EXPECT_TRUE(warning_ids().empty());
    EXPECT_FALSE(call_command(handle, "fiscal_dismiss_warning", "{}").first);

    // A job's warning an earlier version kept in the list is still listed, until dismissed.
    ASSERT_TRUE(write_file_whole(dir.path / FISCAL_WARNINGS_FILE,
                                 R"({"warnings":[{"id":"cut-off:j-0","receipt_number":"P/0","text":"Sprawdz P/0."}]})", 0600));
    start_again();
    EXPECT_EQ(warning_ids(), std::vector<std::string>{"cut-off:j-0"});
    ASSERT_TRUE(call_command(handle, "fiscal_dismiss_warning", R"({"id":"cut-off:j-0"})").first);
    start_again();
    EXPECT_TRUE(warning_ids().empty());
}

TEST_F(OnePrintPerJob, ABuyersNipLeftInTheFooterIsReplacedAfterARestart) {
    print_with_a_nip_left_in_the_footer();
    EXPECT_NE(file(FISCAL_FOOTER_FILE).find("serial:/dev/ttyFAKE"), std::string::npos);

    // The printer refuses the footer that replaces it: the receipt is not printed under that NIP.
    start_again();
    sim->add_fault(SimFault::refuse("ftrcfg", "2055"));
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    ASSERT_EQ(results_of("j-2").size(), 1u);
    EXPECT_TRUE(body_of(results_of("j-2")[0])["error"].get<std::string>().starts_with(
        "Nie moge usunac NIP-u poprzedniego nabywcy ze stopki drukarki: "));
    const auto ids = warning_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "footer:j-2"), ids.end());

    // Listed again, it prints once the footer is taken. Its counter reads what it read after the
    // receipt with the NIP: the same printer, which holds no NIP now, and the name leaves the record.
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    pass();
    ASSERT_EQ(sim->printed().size(), 2u);
    EXPECT_FALSE(sim->printed()[1].footer_nip);
    EXPECT_EQ(sim->printed()[1].footer, "Pozycja");
    EXPECT_EQ(file(FISCAL_FOOTER_FILE).find("serial:/dev/ttyFAKE"), std::string::npos);
    // The refusal asked for a look at the printer: that stands until a person says so.
    start_again();
    EXPECT_EQ(warning_ids(), std::vector<std::string>{"footer:j-2"});
}

TEST_F(OnePrintPerJob, AReceiptACrashLeftOpenIsCancelledAndTheNextPrints) {
    {
        // A run killed after the first line of its receipt.
        PosnetDriver cut(sim->open_link());
        ASSERT_TRUE(cut.posnet_transact("trinit", {{"bm", "0"}}));
        ASSERT_TRUE(cut.posnet_transact(
            "trline", {{"na", "A"}, {"vt", "0"}, {"pr", "1230"}, {"st", "0"}, {"wa", "1230"}, {"il", "1.000"}}));
    }
    start_again();
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    ASSERT_EQ(sim->printed().size(), 1u);
    EXPECT_EQ(sim->cancels(), 1);
    EXPECT_EQ(status().message, "Gotowa.");
}

TEST_F(OnePrintPerJob, AJournalThatCannotBeUsedStopsThePrinting) {
    const auto journal = dir.path / FISCAL_JOURNAL_FILE;
    const auto target = dir.path / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a link", [&] { std::filesystem::create_symlink(target, journal); }},
        {"a folder", [&] { std::filesystem::create_directory(journal); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(journal);
        std::filesystem::remove(target);
        c.make();
        start_again();
        fiscal.add_job(fiscal_job("j-1", "P/1"));
        pass();
        EXPECT_TRUE(sim->printed().empty());
        EXPECT_TRUE(fiscal.results().empty());
        EXPECT_TRUE(status().message.starts_with("Nie moge odczytac dziennika paragonow (fiscal_journal.ndjson): "))
            << status().message;
        EXPECT_EQ(status().last_error, status().message);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // Put right, the journal is read at the next pass and the job prints.
    std::filesystem::remove_all(journal);
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
}

TEST_F(OnePrintPerJob, AJournalThatCannotBeWrittenStopsThePrinting) {
    SmallDisk disk(256 * 1024);
    REQUIRE_SMALL_DISK(disk);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        std::filesystem::copy(entry.path(), disk.path() / entry.path().filename());
    app.config_dir = disk.path();
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    disk.fill();
    pass();
    EXPECT_TRUE(sim->printed().empty());
    EXPECT_EQ(status().message,
              "Nie moge zapisac dziennika paragonow (fiscal_journal.ndjson): No space left on device (os error 28). "
              "Nowe paragony czekaja, az zapis sie uda.");
    std::filesystem::remove(disk.path() / ".filler");
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
}

// The program killed after any step of a job's record reads one story of it at the restart: after
// the line that its print began, a print cut off; after the outcome, the outcome.
TEST_F(OnePrintPerJob, ARestartAfterAnyStepOfAJobReadsOneStoryOfIt) {
    fiscal.take_results(false);
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    ASSERT_EQ(sim->printed().size(), 1u);
    std::vector<std::string> lines;
    {
        std::istringstream in(file(FISCAL_JOURNAL_FILE));
        for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    }
    ASSERT_EQ(lines.size(), 3u);  // begun, printed, its first report undelivered
    const nlohmann::json printed{{"fiscalNumber", sim->printed()[0].number}, {"outcome", "printed"}};
    fiscal.take_results(true);
    for (std::size_t kept = 1; kept <= lines.size(); ++kept) {
        SCOPED_TRACE(kept);
        std::string text;
        for (std::size_t i = 0; i < kept; ++i) text += lines[i];
        ASSERT_TRUE(plant_journal(text));
        std::filesystem::remove(dir.path / FISCAL_WARNINGS_FILE);
        start_again();
        fiscal.add_job(fiscal_job("j-1", "P/1"));
        pass();
        EXPECT_EQ(sim->printed().size(), 1u);
        const auto sent = results_of("j-1");
        ASSERT_FALSE(sent.empty());
        if (kept == 1) {
            EXPECT_EQ(body_of(sent.back()), (nlohmann::json{{"error", interrupted_print_text("P/1")}, {"outcome", "failed"}}));
            EXPECT_EQ(warning_ids(), std::vector<std::string>{"cut-off:j-1"});
        } else {
            EXPECT_EQ(body_of(sent.back()), printed);
            EXPECT_TRUE(warning_ids().empty());
            EXPECT_EQ(status().message, "Gotowa. Brak paragonow do wydruku.");
        }
    }
}

// A full disk on which an append still fits where a whole file does not: the record is the only
// file a print needs, so the job prints once and its outcome tells the same after a restart.
TEST_F(OnePrintPerJob, ADiskWithRoomForAnAppendOnlyPrintsOnceAndTellsOneStory) {
    SmallDisk disk(256 * 1024);
    REQUIRE_SMALL_DISK(disk);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        std::filesystem::copy(entry.path(), disk.path() / entry.path().filename());
    app.config_dir = disk.path();
    fiscal.add_job(fiscal_job("j-0", "P/0"));
    pass();
    ASSERT_EQ(sim->printed().size(), 1u);
    disk.fill();
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    ASSERT_EQ(sim->printed().size(), 2u);
    ASSERT_EQ(results_of("j-1").size(), 1u);
    EXPECT_EQ(body_of(results_of("j-1")[0])["outcome"], "printed");

    start_again();
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
    ASSERT_EQ(results_of("j-1").size(), 2u);
    EXPECT_EQ(body_of(results_of("j-1")[1]), body_of(results_of("j-1")[0]));
    EXPECT_TRUE(warning_ids().empty());
}

// Damage to the record other than an append cut off by a crash: nothing prints, and a warning
// stays, until a person has looked at the printer and says so; the fresh record then keeps every
// line that could be read, and the damaged file is kept aside as it was. A time that cannot be
// read and a cut-off append are no damage.
TEST_F(OnePrintPerJob, DamageToTheRecordStopsThePrintingUntilAPersonHasLooked) {
    for (const char* id : {"j-1", "j-2", "j-3"}) fiscal.add_job(fiscal_job(id, std::string("P/") + id));
    pass();
    ASSERT_EQ(sim->printed().size(), 3u);
    const std::string whole = file(FISCAL_JOURNAL_FILE);
    const auto without_times = std::regex_replace(whole, std::regex(R"("at":[0-9]+)"), R"("at":"wczoraj")");
    struct Case {
        const char* what;
        std::string bytes;
        bool damaged;
        std::size_t reprinted;  // after the dismissal: what no readable line kept on record
    };
    const std::vector<Case> cases = {
        {"zero bytes of the same length", std::string(whole.size(), '\0'), true, 3},
        {"a damaged first line",
         std::string(R"({"job_id":"j-1","step")") + std::string(3, '\0') + "\n" + whole.substr(whole.find('\n') + 1), true, 0},
        {"times that cannot be read", without_times, false, 0},
        {"an append cut off", whole + R"({"job_id":"j-4","rec)", false, 0},
    };
    std::shared_ptr<FakeApp> handle(&app, [](FakeApp*) {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(plant_journal(c.bytes));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            if (entry.path().filename().string().starts_with("fiscal_journal.ndjson.damaged-")) std::filesystem::remove(entry);
        std::filesystem::remove(dir.path / FISCAL_WARNINGS_FILE);
        start_again();
        const auto printed = sim->printed().size();
        const auto reported = fiscal.results().size();
        for (const char* id : {"j-1", "j-2", "j-3"}) fiscal.add_job(fiscal_job(id, std::string("P/") + id));
        pass();
        if (!c.damaged) {
            EXPECT_EQ(sim->printed().size(), printed);
            EXPECT_EQ(fiscal.results().size(), reported + 3);
            EXPECT_TRUE(warning_ids().empty());
            continue;
        }
        EXPECT_EQ(sim->printed().size(), printed);
        EXPECT_EQ(fiscal.results().size(), reported);
        EXPECT_TRUE(status().message.starts_with("Dziennik paragonow (fiscal_journal.ndjson) jest uszkodzony: "))
            << status().message;
        EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        // Still so after a restart, and the file is as it was.
        start_again();
        pass();
        EXPECT_EQ(sim->printed().size(), printed);
        EXPECT_EQ(warning_ids(), std::vector<std::string>{JOURNAL_DAMAGED_WARNING});
        EXPECT_EQ(file(FISCAL_JOURNAL_FILE), c.bytes);

        auto [ok, answer] = call_command(handle, "fiscal_dismiss_warning", R"({"id":"journal-damaged"})");
        ASSERT_TRUE(ok) << answer;
        EXPECT_TRUE(warning_ids().empty());
        std::vector<std::string> kept;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            if (entry.path().filename().string().starts_with("fiscal_journal.ndjson.damaged-"))
                kept.push_back(read_file_bounded(entry.path(), 1 << 20).value_or(""));
        EXPECT_EQ(kept, std::vector<std::string>{c.bytes});
        pass();
        EXPECT_EQ(sim->printed().size(), printed + c.reprinted);
    }
}

// A printer reached under another path than the one its footer was put on record with (a USB
// adapter in another socket, a /dev/serial/by-id name) is still the printer whose footer may hold
// the last buyer's NIP.
TEST_F(OnePrintPerJob, ABuyersNipLeftInTheFooterIsReplacedWhateverPathReachesThePrinter) {
    print_with_a_nip_left_in_the_footer();

    config.port = "/dev/serial/by-id/usb-Posnet_Thermal-if00";
    start_again();
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    pass();
    ASSERT_EQ(sim->printed().size(), 2u);
    EXPECT_FALSE(sim->printed()[1].footer_nip);
    EXPECT_EQ(sim->printed()[1].footer, "Pozycja");
}

// What the status says of a report given up follows the record: "wydrukowany" only for a receipt
// on record as printed, not for one that may have printed. The service refuses the report for good
// (409), then lists the job again, in this run and after a restart.
void OnePrintPerJob::given_up_says(PrintStep step, const std::string& given_up, const std::string& returned) {
    ASSERT_EQ(journal_claim_print(app, "j-1", "P/1"), PrintClaim::Claimed);
    const auto body = step == PrintStep::Printed
                          ? job_result_body(PrintedReceipt{"", "7"})
                          : job_result_body(JobOutcome(fail(uncertain_receipt_text("P/1", "Drukarka nie odpowiada."))));
    ASSERT_TRUE(journal_step(app, "j-1", "P/1", step, body));
    cloud.queue("POST", fiscal_result_path("j-1"), FakeReply::error(409, "CONFLICT"));
    pass();
    const auto said = status_events();
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const FiscalStatus& s) { return s.message.starts_with(given_up); }));
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "in the same run");
        if (restarted) start_again();
        pass();
        EXPECT_EQ(status().message, returned);
    }
    EXPECT_TRUE(sim->printed().empty());
}

TEST_F(OnePrintPerJob, AGivenUpReportOfAPrintedReceiptSaysItPrinted) {
    given_up_says(PrintStep::Printed, "Paragon P/1 wydrukowany, ale serwer nie przyjął zgłoszenia: ",
                  "Zlecenie paragonu P/1 wróciło, ale ten paragon już wydrukowano; sprawdź w aplikacji.");
}

TEST_F(OnePrintPerJob, AGivenUpReportOfAReceiptThatMayHavePrintedSaysNoMore) {
    given_up_says(PrintStep::Uncertain, "Paragon P/1 mógł się wydrukować, ale serwer nie przyjął zgłoszenia: ",
                  "Zlecenie paragonu P/1 wróciło, ale ten paragon mógł się już wydrukować; sprawdź na drukarce i w "
                  "aplikacji.");
}
