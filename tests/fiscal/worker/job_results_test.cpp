/*
 * Checks the path of a print job's outcome from a JSON body to the server, and what becomes of it
 * when the server does not take it. A body is posted once or sent with retries. An outcome that
 * fails is noted in the outbox, which a flush works through in order until an entry stays, and an
 * entry refused or a day old moves to the given-up receipts. The later tests restart the program
 * to show that this state is rebuilt from the journal file. The fixture supplies the fake server,
 * the clock and the settings folder, so the tests wait for no real time.
 */
#include "fiscal/worker/job_results.h"

#include "fiscal_job_fixture.h"
#include <algorithm>

#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

using ResultsTest = FiscalJobTest;

// Parsed as ordered_json, which keeps keys in the order they were written, so the tests can
// compare bodies as dumped text, also after a trip through the journal file.
const nlohmann::ordered_json PRINTED = nlohmann::ordered_json::parse(R"({"fiscalNumber":"7","outcome":"printed"})");

// Counts copies of the string, not bytes: "ż" takes two bytes in UTF-8, so 500 copies make 1000
// bytes. The length checks below rest on that difference.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(JobResultBody, HoldsTheNumberOrTheFirst500CharactersOfTheReason) {
    EXPECT_EQ(job_result_body(PrintedReceipt{"ok", "1234"}).dump(), R"({"fiscalNumber":"1234","outcome":"printed"})");
    EXPECT_EQ(job_result_body(PrintedReceipt{"ok", std::nullopt}).dump(), R"({"fiscalNumber":null,"outcome":"printed"})");
    EXPECT_EQ(job_result_body(JobOutcome(fail(repeat("x", 600))))["error"], repeat("x", 500));
    // 500 letters of two bytes each come through whole, so the limit counts characters. A cut at
    // 500 bytes would leave 250 of them.
    EXPECT_EQ(job_result_body(JobOutcome(fail(repeat("ż", 500))))["error"], repeat("ż", 500));
    EXPECT_EQ(job_result_body(JobOutcome(fail(repeat("ż", 501))))["error"], repeat("ż", 500));
    EXPECT_EQ(job_result_body(JobOutcome(fail("Brak papieru"))).dump(), R"({"error":"Brak papieru","outcome":"failed"})");
}

// A failure falls into one of three classes: retryable (429, 503, 599), permanently refused (404,
// 409), or neither (401), which is not worth repeating at once but does not condemn the result
// either. The two flags are therefore checked separately; one is not the opposite of the other.
TEST_F(ResultsTest, AnAnswerBelow400CountsAsDeliveredAndEachFailureHasItsClass) {
    struct Case {
        FakeReply reply;
        std::string message;  // "" for delivered
        std::optional<std::uint16_t> status;
        bool retryable;
        bool permanent;
    };
    const std::vector<Case> cases = {
        {FakeReply::text(204, ""), "", {}, false, false},
        {FakeReply::json(200, {{"ok", true}}), "", {}, false, false},
        {FakeReply::error(409, "CONFLICT"), "Serwer nie przyjal wyniku (409 Conflict).", 409, false, true},
        {FakeReply::error(404, "NOT_FOUND"), "Serwer nie przyjal wyniku (404 Not Found).", 404, false, true},
        {FakeReply::error(401, "UNAUTHORIZED"), "Serwer nie przyjal wyniku (401 Unauthorized).", 401, false, false},
        {FakeReply::error(429, "SLOW_DOWN"), "Serwer nie przyjal wyniku (429 Too Many Requests).", 429, true, false},
        {FakeReply::error(503, "DOWN"), "Serwer nie przyjal wyniku (503 Service Unavailable).", 503, true, false},
        {FakeReply::text(599, ""), "Serwer nie przyjal wyniku (599 <unknown status code>).", 599, true, false},
        {FakeReply::text(302, ""), "", {}, false, false},
        {FakeReply::text(399, ""), "", {}, false, false},
        // The answer's body is not read, however large it is.
        {FakeReply::text(200, std::string(100'000, 'x')), "", {}, false, false},
        {FakeReply::text(200, std::string(100'000, 'x')).without_length(), "", {}, false, false},
        {FakeReply::text(409, std::string(100'000, 'x')), "Serwer nie przyjal wyniku (409 Conflict).", 409, false, true},
    };
    const std::string path = fiscal_result_path("j-1");
    // The standing answer for this path. A queued reply goes out before it and is used up by one
    // request, so each case below gets its own reply.
    cloud.route("POST", path, [](const FakeRequest&) { return FakeReply::text(204, ""); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        cloud.queue("POST", path, c.reply);
        auto r = post_job_result(app, "j-1", PRINTED);
        // An empty message marks a delivered case, where there is no error to look into; r.error()
        // may be read only after the ASSERT_FALSE further down.
        if (c.message.empty()) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().status_code, c.status);
        EXPECT_EQ(r.error().retryable(), c.retryable);
        EXPECT_EQ(r.error().permanent_refusal(), c.permanent);
    }
    // One request stands for all here, since every case posts the same job and body.
    const auto sent = cloud.requests_to("POST", path).at(0);
    EXPECT_EQ(sent.body, R"({"fiscalNumber":"7","outcome":"printed"})");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(cloud.authorized_device(sent), "c-1");

    // A connection closed without an answer yields an error with no status code. Only the start of
    // the message is compared, because the rest is the connection error's own text.
    cloud.queue("POST", path, FakeReply::closed());
    auto r = post_job_result(app, "j-1", PRINTED);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Brak polaczenia z serwerem: ")) << r.error().message;
    EXPECT_FALSE(r.error().status_code);
}

TEST_F(ResultsTest, ARedirectedReportStaysAPostAndTheJobIdIsOnePathSegment) {
    // The encoded form of the id "a/../b?c#d e": the slashes, the question mark, the hash and the
    // space are escaped, the dots are not. Left raw, the slashes would split the id into several
    // path segments, and the question mark would begin a query.
    const std::string encoded = "a%2F..%2Fb%3Fc%23d%20e";
    // Status 307 obliges the client to repeat the same method and body at the new address. A
    // client that turned the POST into a GET would lose the outcome, which the checks on
    // /elsewhere would show.
    cloud.queue("POST", fiscal_result_path(encoded), FakeReply::redirect(307, cloud.base_url() + "/elsewhere"));
    cloud.route("POST", "/elsewhere", [](const FakeRequest&) { return FakeReply::text(204, ""); });
    ASSERT_TRUE(post_job_result(app, "a/../b?c#d e", PRINTED));
    const auto moved = cloud.requests_to("POST", "/elsewhere");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].body, PRINTED.dump());
    EXPECT_TRUE(cloud.requests_to("GET", "/elsewhere").empty());
}

TEST_F(ResultsTest, ASendRetriesOnlyWhatMayPassLater) {
    const std::string path = fiscal_result_path("j-1");
    cloud.route("POST", path, [](const FakeRequest&) { return FakeReply::error(503, "DOWN"); });
    auto r = send_job_result(app, "j-1", PRINTED, *deps.report_clock);
    EXPECT_FALSE(r);
    EXPECT_EQ(cloud.requests_to("POST", path).size(), 3u);
    // Three attempts have two pauses between them; no pause follows the last, since nothing is
    // tried after it.
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{10s, 10s}));

    // 409 is a permanent refusal and 401 is not, yet neither is retryable, so both end after one
    // request. What stops a send is the missing retryable flag, not the refusal.
    for (int status : {409, 401}) {
        pauses.clear();
        const std::string p = fiscal_result_path("j-" + std::to_string(status));
        cloud.route("POST", p, [status](const FakeRequest&) { return FakeReply::error(status, "X"); });
        EXPECT_FALSE(send_job_result(app, "j-" + std::to_string(status), PRINTED, *deps.report_clock));
        EXPECT_EQ(cloud.requests_to("POST", p).size(), 1u);
        EXPECT_TRUE(pauses.empty());
    }

    // A dropped connection carries no status code but still counts as worth another try: the first
    // attempt uses up the queued reply and the second meets the new standing 204.
    cloud.queue("POST", path, FakeReply::closed());
    cloud.route("POST", path, [](const FakeRequest&) { return FakeReply::text(204, ""); });
    EXPECT_TRUE(send_job_result(app, "j-1", PRINTED, *deps.report_clock));
}

// The first failure's time has to survive a second note, because the 24-hour limit counts from it:
// were it renewed, a report that keeps failing would never grow old. Here "a" is noted at 0 s and
// again at 60 s, and keeps the time of 0 s while its place moves behind "b".
TEST_F(ResultsTest, KeepingAJobAgainKeepsItsFirstFailureAndMovesItLast) {
    note_report_undelivered(app, "a", "R/1", PRINTED);
    const auto first = outbox_copy().at(0).first_failure;
    scope.advance(60s);
    note_report_undelivered(app, "b", "R/2", PRINTED);
    note_report_undelivered(app, "a", "R/1", PRINTED);
    const auto list = outbox_copy();
    ASSERT_EQ(outbox_ids(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(list[1].first_failure, first);
}

TEST_F(ResultsTest, AFlushStopsAtTheFirstEntryThatStays) {
    for (const char* id : {"a", "b", "c"}) {
        note_report_undelivered(app, id, std::string("R/") + id, PRINTED);
        cloud.route("POST", fiscal_result_path(id), [](const FakeRequest&) { return FakeReply::text(204, ""); });
    }
    // Only the first request for "b" fails. The first flush delivers "a", stops at "b" and leaves
    // "c" untried; the second finds the standing 204 and empties the outbox.
    cloud.queue("POST", fiscal_result_path("b"), FakeReply::closed());
    flush_outbox(app);
    EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(cloud.requests_to("POST", fiscal_result_path("c")).empty());
    // An entry that merely waits raises no status event; the staff hears of it when it is given
    // up.
    EXPECT_TRUE(status_events().empty());

    flush_outbox(app);
    EXPECT_TRUE(outbox_ids().empty());
}

TEST_F(ResultsTest, AnEntryIsGivenUpWhenRefusedOrAfter24Hours) {
    struct Case {
        FakeReply reply;
        std::chrono::seconds age;
        std::string reason;  // "" when the entry stays
    };
    // The limit is exact: at 86'399 s an unanswered report stays, at 86'400 s it goes. A permanent
    // refusal ends an entry at any age, but once the day is over the reason names the 24 hours and
    // puts the server's answer in brackets, as the last case shows.
    const std::vector<Case> cases = {
        {FakeReply::error(404, "NOT_FOUND"), 10s, "Serwer nie przyjal wyniku (404 Not Found)."},
        {FakeReply::closed(), 86'399s, ""},
        {FakeReply::error(401, "UNAUTHORIZED"), 86'399s, ""},
        {FakeReply::closed(), 86'400s, "brak potwierdzenia przez 24 godziny (Brak polaczenia z serwerem: "},
        {FakeReply::error(404, "NOT_FOUND"), 86'400s,
         "brak potwierdzenia przez 24 godziny (Serwer nie przyjal wyniku (404 Not Found).)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "j" + std::to_string(++n);
        SCOPED_TRACE(id);
        // Events pile up from case to case, and the check below expects exactly one.
        clear_events();
        note_report_undelivered(app, id, "R/" + id, PRINTED);
        scope.advance(c.age);
        cloud.queue("POST", fiscal_result_path(id), c.reply);
        flush_outbox(app);
        if (c.reason.empty()) {
            EXPECT_EQ(outbox_ids(), std::vector<std::string>{id});
            EXPECT_TRUE(status_events().empty());
            note_report_given_up(app, id, "R/" + id);  // out of the way of the next case
            continue;
        }
        EXPECT_TRUE(outbox_ids().empty());
        EXPECT_EQ(abandoned_receipt(id), "R/" + id);
        const auto events = status_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].state, "error");
        // Compared by its start, since the reason for a closed connection breaks off where the
        // connection error's own text begins.
        EXPECT_TRUE(events[0].message.starts_with("Paragon R/" + id + " wydrukowany, ale serwer nie przyjął zgłoszenia: " +
                                                  c.reason))
            << events[0].message;
        EXPECT_EQ(events[0].last_error, events[0].message);
    }
}

TEST_F(ResultsTest, TheOutboxAndTheGivenUpResultsOutliveARestart) {
    // Ages count the program's own time, which goes on across the restart.
    scope.clock.set_unix_ms(1'800'000'000'000);
    note_report_undelivered(app, "a", "R/1", PRINTED);
    scope.advance(3600s);
    note_report_undelivered(app, "b", "R/2", PRINTED);
    note_report_given_up(app, "c", "R/3");
    // A printed receipt whose first report never came back: the program died meanwhile.
    ASSERT_EQ(journal_claim_print(app, "d", "R/4"), PrintClaim::Claimed);
    ASSERT_TRUE(journal_step(app, "d", "R/4", PrintStep::Printed, PRINTED));

    const auto path = dir.path / FISCAL_JOURNAL_FILE;
    // The mask covers the owner, group and other bits, so the equality also fails when anyone but
    // the owner can read the journal.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    restart();
    EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(abandoned_receipt("c"), "R/3");
    const auto list = outbox_copy();
    EXPECT_EQ(list[0].body.dump(), PRINTED.dump());
    EXPECT_EQ(list[0].receipt_number, "R/1");
    // The age goes on from the first failed report, so the 24-hour limit holds across restarts;
    // a report never tried has not begun to age.
    const auto age = [&](const OutboxEntry& e) {
        return std::chrono::duration_cast<std::chrono::seconds>(cloud_platform().clock->now() - e.first_failure);
    };
    // "a" was noted 3600 s before "b" and the clock has not been moved since, so the restart must
    // bring back 3600 s and 0 s.
    EXPECT_EQ(age(list[0]), 3600s);
    EXPECT_EQ(age(list[1]), 0s);
    EXPECT_EQ(age(list[2]), 0s);

    // Delivered outcomes are not sent again after the next restart.
    for (const char* id : {"a", "b", "d"})
        cloud.route("POST", fiscal_result_path(id), [](const FakeRequest&) { return FakeReply::text(204, ""); });
    flush_outbox(app);
    restart();
    EXPECT_TRUE(outbox_ids().empty());
    EXPECT_EQ(abandoned_receipt("c"), "R/3");
}

// The outcome file of an earlier version of the program: what it holds is taken into the record
// once, and the file goes; one that cannot be read stays until a person has looked, and is then
// kept aside whole.
TEST_F(ResultsTest, AnEarlierVersionsOutcomeFileIsTakenIntoTheRecordOnce) {
    auto path = fiscal_outbox_path(app);
    ASSERT_TRUE(path);
    scope.clock.set_unix_ms(1'800'000'000'000);
    // One entry of each kind: a report waiting, a receipt given up and a print under way. The
    // waiting one is dated 1799996400, 3600 s before the clock set above, yet its age is expected
    // to be 0 s after the import.
    ASSERT_TRUE(write_file_whole(*path, R"({
  "outbox": [{"job_id": "a", "receipt_number": "R/1", "first_failure_unix": 1799996400, "body": {"fiscalNumber": "7", "outcome": "printed"}}],
  "abandoned": {"c": "R/3"},
  "printing": {"job_id": "d", "receipt_number": "R/4", "began_unix": 1799999000}
})", 0600));
    // The first start takes the file in and removes it. The second has only the journal to read,
    // so the same checks passing again show that the import was written down and not just held in
    // memory.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        forget_memory();
        restore_fiscal_outbox_at_start(app);
        EXPECT_FALSE(std::filesystem::exists(*path));
        // The print under way became a report that asks the staff to check the printer.
        EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"a", "d"}));
        EXPECT_EQ(abandoned_receipt("c"), "R/3");
        const auto list = outbox_copy();
        EXPECT_EQ(list[0].body.dump(), PRINTED.dump());
        // Its day counts from the first start that took it in: a date of the old file is no age.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(cloud_platform().clock->now() - list[0].first_failure),
                  0s);
        EXPECT_EQ(list[1].body["error"], interrupted_print_text("R/4"));
        for (const char* id : {"a", "c", "d"}) EXPECT_FALSE(journal_fate(id)->may_print()) << id;
    }
    auto text = read_file_bounded(dir.path / FISCAL_JOURNAL_FILE, 1 << 20);
    ASSERT_TRUE(text);
    // Taken in once: a second start adds nothing but what it found (none of it).
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 8) << *text;

    // An entry without its fields, an object where a list belongs, text that is not JSON, and a
    // number where a receipt number belongs. Each makes the whole file unreadable, and nothing is
    // taken from it: "a" and "d" come from the journal.
    for (const std::string bad : {R"({"outbox":[{"job_id":"a"}]})", R"({"outbox":{}})", "[[[[", R"({"abandoned":{"a":1}})"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(write_file_whole(*path, bad, 0600));
        reset_fiscal_state();
        auto imported = import_fiscal_outbox(app);
        // An unreadable file is a successful import with a flag set, not an error, so callers have
        // to look at both.
        ASSERT_TRUE(imported);
        EXPECT_TRUE(imported->unreadable);
        EXPECT_EQ(outbox_ids(), (std::vector<std::string>{"a", "d"}));
        // Left as it is until a person has looked.
        EXPECT_EQ(read_file_bounded(*path, 1 << 20).value_or(""), bad);
    }
    // Once the file is set aside, the next import no longer finds it and reports nothing
    // unreadable.
    ASSERT_TRUE(set_aside_fiscal_outbox(app));
    auto imported = import_fiscal_outbox(app);
    ASSERT_TRUE(imported);
    EXPECT_FALSE(imported->unreadable);
}
