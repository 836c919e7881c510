/*
 * Runs the job loop against a fake service and a simulated printer and checks what is printed,
 * what is reported and which statuses are shown on the way. A test lists jobs or queues replies,
 * lets `pass()` take one turn, then reads the printer's receipts, the reports the service took and
 * the status events. The main rule under test is that a printed receipt is not printed again,
 * whether its report is lost, refused or cut off by a restart. The last three tests drive the
 * endless loop itself through its wait callback, and leave it by throwing.
 */
#include "fiscal/worker/job_loop.h"

#include <thread>

#include "cloud/revocation.h"
#include "fiscal_job_fixture.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "util/text.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

using JobLoopTest = FiscalJobTest;

// The path of the job list: tests queue a bad reply on it, or count its GETs to show that a pass
// did not ask for work.
const std::string JOBS = "/v1/connector/fiscal/jobs";

// Flattens each event to "state: message", so one comparison checks the order, the number and the
// text of a whole run of statuses.
std::vector<std::string> states(const std::vector<FiscalStatus>& events) {
    std::vector<std::string> out;
    for (const auto& s : events) out.push_back(s.state + ": " + s.message);
    return out;
}

// Thrown from a callback to break off a pass or leave the endless loop. It does not derive from
// std::exception, so a handler for that type lets it through to the test.
struct StopLoop {};

}  // namespace

TEST_F(JobLoopTest, PrintsAnOrderedReceiptAndReportsItWithTheStatusOfEachStep) {
    fiscal.add_job(fiscal_job("j-1", "P/1/2026", 4999));
    pass();

    const auto printed = sim->printed();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].lines.at(0).field("wa"), "4999");
    EXPECT_EQ(printed[0].footer, "Anna");
    const auto results = fiscal.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].body, R"({"fiscalNumber":"101","outcome":"printed"})");
    EXPECT_TRUE(fiscal.listed_ids().empty());

    const auto events = status_events();
    // The three printing events carry the same text and differ only in their other fields, which
    // the next checks tell apart: no trace yet, then a trace with the total still 0, then the
    // total at 1.
    EXPECT_EQ(states(events), (std::vector<std::string>{"printing: Drukuje paragon P/1/2026",
                                                        "printing: Drukuje paragon P/1/2026",
                                                        "printing: Drukuje paragon P/1/2026", "idle: Gotowa."}));
    EXPECT_TRUE(events[0].last_trace.empty());
    EXPECT_NE(events[1].last_trace.find("trinit"), std::string::npos);
    EXPECT_EQ(events[1].printed_total, 0u);
    EXPECT_EQ(events[2].printed_total, 1u);
    EXPECT_EQ(events[3].last_number, "101");
    EXPECT_FALSE(events[3].last_error);
    EXPECT_TRUE(printer_activity(cloud_platform().clock->now()).since_last_print);
    EXPECT_TRUE(outbox_ids().empty());

    // Nothing left: the next pass opens no printer.
    clear_events();
    pass();
    EXPECT_EQ(states(status_events()), std::vector<std::string>{"idle: Gotowa. Brak paragonow do wydruku."});
    EXPECT_EQ(opens, 1);
}

// Both rounds run on the same record and printer, so each uses job ids of its own and counts
// receipts from `printed_before` instead of from zero.
TEST_F(JobLoopTest, AnUndeliveredReportIsSentLaterAndTheReceiptIsNeverPrintedAgain) {
    for (bool restart_between : {false, true}) {
        SCOPED_TRACE(restart_between ? "after a restart" : "same run");
        const std::string id = restart_between ? "j-restart" : "j-later";
        fiscal.add_job(fiscal_job(id, "P/" + id));
        fiscal.add_job(fiscal_job(id + "-2", "P/" + id + "-2"));
        const std::size_t printed_before = sim->printed().size();
        // Three dropped connections use up every try of one pass. The two pauses counted below are
        // the gaps between those three tries.
        for (int i = 0; i < 3; ++i) cloud.queue("POST", fiscal_result_path(id), FakeReply::closed());
        pass();
        EXPECT_EQ(sim->printed().size(), printed_before + 1);  // the second waits for a later pass
        EXPECT_EQ(outbox_ids(), std::vector<std::string>{id});
        EXPECT_EQ(pauses.size(), 2u);
        pauses.clear();
        auto s = status();
        EXPECT_EQ(s.state, "error");
        EXPECT_TRUE(s.message.starts_with("Wydruk poszedl, ale meldunek nie: Brak polaczenia z serwerem: ")) << s.message;
        EXPECT_TRUE(printer_activity(cloud_platform().clock->now()).outbox_pending);

        if (restart_between) restart();
        // The service still lists the job; its stored outcome goes before anything is printed.
        pass();
        // One receipt from the first pass and one from this one: the listed first job is answered
        // from its stored outcome, and only the second job reaches the printer.
        EXPECT_EQ(sim->printed().size(), printed_before + 2);
        EXPECT_TRUE(outbox_ids().empty());
        const auto results = fiscal.results();
        ASSERT_GE(results.size(), 2u);
        // The last two reports show the order: the stored outcome went out first, then the new
        // receipt's. Counting from the end keeps the check valid in the second round, when earlier
        // results are still in the list.
        EXPECT_EQ(results[results.size() - 2].job_id, id);
        EXPECT_EQ(results[results.size() - 2].body,
                  R"({"fiscalNumber":")" + sim->printed().at(printed_before).number + R"(","outcome":"printed"})");
        EXPECT_EQ(results.back().job_id, id + "-2");
        EXPECT_EQ(status().state, "idle");
    }
}

TEST_F(JobLoopTest, APrintedReceiptWhoseFirstReportNeverLeftIsNotPrintedAfterACrash) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    // The first report gets no answer and the program dies in the pause before the second.
    cloud.queue("POST", fiscal_result_path("j-1"), FakeReply::closed());
    // The pause before the second try stands in for the moment of death: the receipt is printed,
    // no try has been answered, and the code after the tries does not run.
    report_clock.on_sleep = [](std::chrono::steady_clock::duration) { throw StopLoop{}; };
    EXPECT_THROW(pass(), StopLoop);
    ASSERT_EQ(sim->printed().size(), 1u);

    restart();
    // The outcome is waiting after the restart although the reporting never finished, so it must
    // have gone on record before the reporting ended.
    EXPECT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});
    report_clock.on_sleep = nullptr;
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_TRUE(outbox_ids().empty());
    ASSERT_EQ(fiscal.results().size(), 1u);
    EXPECT_EQ(fiscal.results()[0].body, R"({"fiscalNumber":"101","outcome":"printed"})");
}

// The same break as in the crash test but without a restart, so the state in memory must also keep
// the relisted job from the printer.
TEST_F(JobLoopTest, APassBrokenOffAfterThePrintReportsTheReceiptInTheNextInsteadOfPrintingIt) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    cloud.queue("POST", fiscal_result_path("j-1"), FakeReply::closed());
    report_clock.on_sleep = [](std::chrono::steady_clock::duration) { throw StopLoop{}; };
    EXPECT_THROW(pass(), StopLoop);
    ASSERT_EQ(sim->printed().size(), 1u);

    // The same run goes on: the job is still listed.
    report_clock.on_sleep = nullptr;
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    ASSERT_EQ(fiscal.results().size(), 1u);
    EXPECT_EQ(fiscal.results()[0].body, R"({"fiscalNumber":"101","outcome":"printed"})");
}

TEST_F(JobLoopTest, ARefusedReportGivesThePrintedReceiptUpAndARelistedJobIsOnlyWarnedAbout) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    // Leaves j-1 in the list after its report was refused, so later passes meet a job whose
    // receipt has already been given up.
    fiscal.keep_listed("j-1");
    cloud.queue("POST", fiscal_result_path("j-1"), FakeReply::error(409, "CONFLICT"));
    pass();
    // Only j-1 has printed: the failed report ends the pass, and j-2 waits for the next one.
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_EQ(abandoned_receipt("j-1"), "P/1");
    EXPECT_TRUE(outbox_ids().empty());
    auto s = status();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.message, "Paragon P/1 wydrukowany, ale serwer nie przyjął zgłoszenia: Serwer nie przyjal wyniku (409 Conflict).");
    EXPECT_EQ(s.last_error, s.message);

    // The service lists the job again: never printed, never reported; the warning stays.
    const auto reports = result_paths().size();
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);  // j-2
    // The one new report belongs to j-2; the relisted j-1 adds none.
    EXPECT_EQ(result_paths().size(), reports + 1);
    const std::string warning = "Zlecenie paragonu P/1 wróciło, ale ten paragon już wydrukowano; sprawdź w aplikacji.";
    EXPECT_EQ(status().state, "printing");  // the last receipt's own status stays after a warning
    clear_events();
    pass();
    EXPECT_EQ(sim->printed().size(), 2u);
    // With j-2 done, j-1 is the only job left in the list, so this time nothing replaces its
    // warning and it is the pass's single status.
    EXPECT_EQ(states(status_events()), std::vector<std::string>{"error: " + warning});
    EXPECT_EQ(status().last_error, warning);
}

TEST_F(JobLoopTest, A401OnAReportKeepsTheOutcomeWaiting) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    cloud.queue("POST", fiscal_result_path("j-1"), FakeReply::error(401, "UNAUTHORIZED"));
    pass();
    EXPECT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});
    EXPECT_FALSE(abandoned_receipt("j-1"));
    // No pause means no second try in this pass: unlike a dropped connection, a 401 is not retried
    // at once, yet unlike the 409 it does not give the outcome up.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(status().message, "Wydruk poszedl, ale meldunek nie: Serwer nie przyjal wyniku (401 Unauthorized).");
}

TEST_F(JobLoopTest, AnOutcomeNotTakenFor24HoursIsGivenUp) {
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    cloud.route("POST", fiscal_result_path("j-1"), [](const FakeRequest&) { return FakeReply::error(503, "DOWN"); });
    pass();
    ASSERT_EQ(outbox_ids(), std::vector<std::string>{"j-1"});
    // Advances by exactly 24 hours with no margin, so reaching the limit is already enough to give
    // the outcome up.
    scope.advance(std::chrono::hours(24));
    pass();
    EXPECT_TRUE(outbox_ids().empty());
    EXPECT_EQ(abandoned_receipt("j-1"), "P/1");
    EXPECT_EQ(sim->printed().size(), 1u);
    // Given up at the flush; the service still lists it, so the pass ends with the warning.
    EXPECT_EQ(status().message, "Zlecenie paragonu P/1 wróciło, ale ten paragon już wydrukowano; sprawdź w aplikacji.");
}

TEST_F(JobLoopTest, RepliesTheJobListCannotBeTakenFrom) {
    struct Case {
        FakeReply reply;
        std::string message;  // a prefix
    };
    // An answer with no `items`, or one that is not an object, counts as an empty list, while
    // `items` set to null is an error. The 17 MiB bodies exceed the 16 MiB the client reads: with
    // status 200 that is an unreadable reply, with status 500 the status code alone decides the
    // message.
    const std::vector<Case> cases = {
        {FakeReply::json(200, {{"items", nlohmann::json::array()}}), "Gotowa. Brak paragonow do wydruku."},
        {FakeReply::json(200, nlohmann::json::object()), "Gotowa. Brak paragonow do wydruku."},
        {FakeReply::json(200, nlohmann::json::array()), "Gotowa. Brak paragonow do wydruku."},
        {FakeReply::json(200, "items"), "Gotowa. Brak paragonow do wydruku."},
        {FakeReply::json(200, {{"items", nullptr}}), "Nieczytelne zlecenie: invalid type: null, expected a sequence"},
        {FakeReply::text(200, ""), "Nieczytelna odpowiedz: "},
        {FakeReply::text(200, "<html>"), "Nieczytelna odpowiedz: "},
        {FakeReply::text(200, std::string(100000, '[')), "Nieczytelna odpowiedz: "},
        // The parser quotes the byte it stopped at; the status goes to the pages.
        {FakeReply::text(200, "\xff{}"), "Nieczytelna odpowiedz: "},
        {FakeReply::text(200, R"({"items":[]})" + std::string(17u << 20, ' ')),
         "Nieczytelna odpowiedz: the reply is larger than " + std::to_string(16u << 20) + " bytes"},
        {FakeReply::error(500, "INTERNAL"), "Serwer odmowil (500)."},
        {FakeReply::text(500, std::string(17u << 20, 'x')), "Serwer odmowil (500)."},
        {FakeReply::closed(), "Brak polaczenia z serwerem: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        cloud.queue("GET", JOBS, c.reply);
        pass();
        EXPECT_TRUE(status().message.starts_with(c.message)) << status().message;
        EXPECT_TRUE(is_valid_utf8(status().message)) << status().message;
        // The same text must also survive the command the pages call, where the message travels as
        // JSON and so has to be valid UTF-8.
        const auto answer = call_command(std::make_shared<FakeApp>(), "fiscal_status");
        EXPECT_TRUE(answer.first);
        EXPECT_EQ(answer.second["message"], status().message);
    }
    // One job without a required field spoils the whole list: j-1 is well formed, yet nothing is
    // printed or reported and the printer is not even opened.
    nlohmann::json no_attempts = fiscal_job("j-2", "P/2");
    no_attempts.erase("attempts");
    cloud.queue("GET", JOBS, FakeReply::json(200, {{"items", {fiscal_job("j-1", "P/1"), no_attempts}}}));
    pass();
    EXPECT_EQ(status().message, "Nieczytelne zlecenie: missing field `attempts`");
    EXPECT_TRUE(sim->printed().empty());
    EXPECT_TRUE(result_paths().empty());
    EXPECT_EQ(opens, 0);
}

// The duplicate stands within a single reply, so the second entry has to be recognised in the same
// pass that printed the first.
TEST_F(JobLoopTest, AJobListedTwiceIsPrintedOnce) {
    cloud.queue("GET", JOBS, FakeReply::json(200, {{"items", {fiscal_job("j-1", "P/1"), fiscal_job("j-1", "P/1")}}}));
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    pass();
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_EQ(status().message, "Gotowa.");
}

TEST_F(JobLoopTest, APrinterThatCannotBeOpenedFailsEveryJobOnce) {
    open_failure = "Nie moge otworzyc portu /dev/ttyFAKE: brak urzadzenia. Sprawdz kabel i numer portu.";
    for (const char* id : {"j-1", "j-2", "j-3"}) {
        fiscal.add_job(fiscal_job(id, std::string("P/") + id));
        fiscal.keep_listed(id);
    }
    pass();
    const auto results = fiscal.results();
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results)
        EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", *open_failure}, {"outcome", "failed"}}));
    const auto s = status();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.message, *open_failure);
    EXPECT_EQ(s.last_error, *open_failure);
    // The failure counter stays at 0 although three failures were reported: no receipt was begun,
    // so none counts as failed.
    EXPECT_EQ(s.failed_total, 0u);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(JobLoopTest, APrinterThatFallsSilentMidReceiptFailsThatReceiptOnly) {
    // The fault hits the first receipt only; the second goes through on the same simulated printer
    // and gets number 101, so the broken receipt used up no number.
    sim->add_fault(SimFault::make("trline", SimFault::Action::Silent));
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    pass();
    const auto results = fiscal.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].body, R"({"error":"Drukarka nie odpowiada.","outcome":"failed"})");
    EXPECT_EQ(results[1].body, R"({"fiscalNumber":"101","outcome":"printed"})");
    const auto s = status();
    EXPECT_EQ(s.failed_total, 1u);
    EXPECT_EQ(s.printed_total, 1u);
    EXPECT_EQ(s.message, "Gotowa.");
    EXPECT_FALSE(s.last_error);  // cleared by the receipt that printed
    const auto events = status_events();
    // Index 2 is the event that closes the first receipt, after its two printing events. The error
    // is visible there even though the later success clears it from the final status.
    EXPECT_EQ(events.at(2).last_error, "Drukarka nie odpowiada.");
    EXPECT_TRUE(outbox_ids().empty());
}

// Only printed receipts need their outcome kept. Here nothing was printed, so the lost report
// leaves the outbox empty and the job simply stays listed.
TEST_F(JobLoopTest, AFailedReceiptWhoseReportIsLostIsNotKept) {
    sim->add_fault(SimFault::make("trline", SimFault::Action::Silent));
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    for (int i = 0; i < 3; ++i) cloud.queue("POST", fiscal_result_path("j-1"), FakeReply::closed());
    pass();
    EXPECT_TRUE(outbox_ids().empty());
    EXPECT_TRUE(status().message.starts_with("Wydruk poszedl, ale meldunek nie: ")) << status().message;
    EXPECT_EQ(fiscal.listed_ids(), std::vector<std::string>{"j-1"});
}

TEST_F(JobLoopTest, AnUnpairedComputerGivesItsOutboxUp) {
    note_report_undelivered(app, "j-9", "P/9", job_result_body(PrintedReceipt{"", "9"}));
    forget_pairing(app);
    // Drops the events of the set-up, so the list compared below holds only what the pass itself
    // showed.
    clear_events();
    pass();
    EXPECT_EQ(states(status_events()),
              (std::vector<std::string>{"error: Paragon P/9 wydrukowany, ale serwer nie przyjął zgłoszenia: komputer nie "
                                        "jest już sparowany z lecznicą",
                                        "unpaired: Komputer nie jest sparowany z lecznica."}));
    EXPECT_EQ(abandoned_receipt("j-9"), "P/9");
    // Without a pairing the pass stops before asking for jobs, but only after giving up the
    // waiting outcome, as the order of the two statuses shows.
    EXPECT_TRUE(cloud.requests_to("GET", JOBS).empty());
}

TEST_F(JobLoopTest, ARevocationSeenInTheJobListForgetsThePairing) {
    // Also behind more body than the client reads: what was read is looked at.
    for (const std::string padding : {std::string(), std::string(17u << 20, ' ')}) {
        SCOPED_TRACE(padding.size());
        // Each round ends with the pairing forgotten, so the next one has to pair again before it
        // can ask for jobs.
        pair();
        cloud.queue("GET", JOBS, FakeReply::text(401, R"({"code":"CONNECTOR_REVOKED"})" + padding));
        pass();
        EXPECT_EQ(status().message, "Serwer odmowil (401).");
        // The pairing is already gone after the pass that saw the revocation, while its status
        // still shows the plain refusal; the unpaired state appears one pass later.
        EXPECT_FALSE(load_stored(app).connector_id);
        pass();
        EXPECT_EQ(status().state, "unpaired");
    }
}

TEST_F(JobLoopTest, TheUpdateFlagAndModelNoneKeepThePrinterShut) {
    UPDATE_IN_PROGRESS() = true;
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    // Taken before the pass, because under the update flag it must send nothing at all, not even a
    // request for the list.
    const auto requests = cloud.requests().size();
    pass();
    EXPECT_TRUE(status_events().empty());
    EXPECT_EQ(cloud.requests().size(), requests);
    // The flag is shared by the whole program, so it has to come down before the next pass can do
    // anything.
    UPDATE_IN_PROGRESS() = false;

    config.model = "none";
    // A waiting outcome is still delivered with the printer switched off; only the fetching of new
    // jobs stops.
    note_report_undelivered(app, "j-0", "P/0", job_result_body(PrintedReceipt{"", "1"}));
    cloud.route("POST", fiscal_result_path("j-0"), [](const FakeRequest&) { return FakeReply::text(204, ""); });
    pass();
    EXPECT_EQ(status().state + ": " + status().message, "off: Drukarka wylaczona w ustawieniach.");
    EXPECT_TRUE(outbox_ids().empty());
    EXPECT_TRUE(cloud.requests_to("GET", JOBS).empty());
    EXPECT_TRUE(sim->printed().empty());
}

TEST_F(JobLoopTest, WakesDuringAPassGiveOneMorePassAtOnce) {
    bool first = true;
    // The settings are loaded at the start of a pass, which makes this callback a handy place to
    // act while one is running.
    deps.load_config = [&](AppHandle&) {
        if (first)
            for (int i = 0; i < 3; ++i) wake_job_loop();
        first = false;
        return config;
    };
    std::vector<bool> woken;
    auto wait = [&](std::chrono::seconds limit) {
        EXPECT_EQ(limit, 30s);
        // The second wait would be a full one; the flag being down shows that nothing would end
        // it early.
        woken.push_back(wait_for_jobs(woken.empty() ? limit : 0ms));
        if (woken.size() == 2) throw StopLoop{};
    };
    EXPECT_THROW(fiscal_job_loop(app, deps, wait, clock), StopLoop);
    EXPECT_EQ(woken, (std::vector<bool>{true, false}));
    // Three wakes gave one extra pass, not three: they raise a flag and are not counted.
    EXPECT_EQ(fiscal.list_requests(), 2u);
}

TEST_F(JobLoopTest, AFloodOfWakesAsksForTheJobListNoMoreOftenThanTheMinimumInterval) {
    FakeClock loop_clock;
    std::vector<std::chrono::milliseconds> began;
    deps.load_config = [&](AppHandle&) {
        // Notes when each pass starts on the loop's fake clock, so the gaps can be measured
        // without real waiting.
        began.push_back(loop_clock.elapsed());
        return config;
    };
    // Every wait finds a wake already there, as under a service that pushes without end.
    auto wait = [&](std::chrono::seconds limit) {
        wake_job_loop();
        EXPECT_TRUE(wait_for_jobs(limit));
        // Stops after exactly five passes. The test is for equality, so the list must be emptied
        // before the loop runs again, or the count would run past 5 and the loop would not end.
        if (began.size() == 5) throw StopLoop{};
    };
    EXPECT_THROW(fiscal_job_loop(app, deps, wait, loop_clock), StopLoop);
    ASSERT_EQ(began.size(), 5u);
    EXPECT_EQ(fiscal.list_requests(), 5u);
    for (std::size_t i = 1; i < began.size(); ++i) EXPECT_GE(began[i] - began[i - 1], JOB_LOOP_MIN_INTERVAL) << i;

    // A pass that took longer than the interval leaves no pause after a wake.
    began.clear();
    deps.load_config = [&](AppHandle&) {
        began.push_back(loop_clock.elapsed());
        // Makes each pass last one second longer than the minimum interval. The gaps checked below
        // must then equal that length exactly; any added pause would make them longer.
        loop_clock.advance(JOB_LOOP_MIN_INTERVAL + 1s);
        return config;
    };
    EXPECT_THROW(fiscal_job_loop(app, deps, wait, loop_clock), StopLoop);
    for (std::size_t i = 1; i < began.size(); ++i) EXPECT_EQ(began[i] - began[i - 1], JOB_LOOP_MIN_INTERVAL + 1s) << i;
}

TEST_F(JobLoopTest, TheJobThreadWakesOnRequest) {
    // The loop as the thread runs it: a wake from another thread ends its 30-second sleep.
    fiscal.add_job(fiscal_job("j-1", "P/1"));
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        try {
            fiscal_job_loop(
                app, deps,
                [&](std::chrono::seconds limit) {
                    // Counted before the sleep, so a count of 1 tells the test that the first pass
                    // is over.
                    ++passes;
                    // Checked on both sides of the sleep: here for a stop set while a pass was
                    // running, and after the wait for one set while the thread slept. Without this
                    // check the loop could go to sleep again after the stop.
                    if (stop) throw StopLoop{};
                    wait_for_jobs(limit);
                    if (stop) throw StopLoop{};
                },
                clock);
        } catch (StopLoop) {
        }
    });
    // EXPECT rather than ASSERT: leaving the test early would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_TRUE(eventually([&] { return passes >= 1; }, 10s));
    fiscal.add_job(fiscal_job("j-2", "P/2"));
    // Comes after the job is listed, so the woken pass finds it. If the thread is not asleep yet,
    // the raised flag still ends its next wait.
    wake_job_loop();
    // The limit of 10 seconds is well below the 30-second sleep, so the second receipt can only
    // come in time through the wake.
    EXPECT_TRUE(eventually([&] { return sim->printed().size() >= 2; }, 10s));
    EXPECT_EQ(sim->printed().size(), 2u);
    // Set before the wake, so the thread finds it when its sleep ends; the join then returns
    // without waiting out the 30 seconds.
    stop = true;
    wake_job_loop();
    loop.join();
}
