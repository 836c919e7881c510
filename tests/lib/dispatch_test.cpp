/*
 * Sends commands through dispatch_command as a page would and checks the answers that come back
 * through the ReplyHandle. A call is looked up by its exact name, then its arguments are read, and
 * only then does its work start, on the calling thread or on a pool thread. The helper call()
 * hides that difference by waiting on a future; tests that care about the thread or about
 * unreadable argument text build the Invocation themselves. The tests work on a FakeApp, so
 * windows are only recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "cloud/stored.h"
#include "lib/dispatch.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/silent_server.h"
#include "update/update_status.h"
#include "util/blocking_pool.h"

using namespace orlenta;
using namespace std::chrono_literals;

namespace {

struct Answer {
    bool ok;
    nlohmann::json value;
};

// Dispatches one call and waits for its answer (tasks answer from a pool thread).
std::optional<Answer> call(const std::shared_ptr<test::FakeApp>& app, const std::string& name,
                           std::string_view args = "{}", bool* handled = nullptr) {
    // The promise is shared with the reply handler because a task may answer after this function
    // has given up waiting and returned. A promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // The parsed value is dereferenced without a check, so args must be valid JSON here. Tests
    // with broken text go through set_args instead.
    Invocation inv{name, *parse_json(args),
                   ReplyHandle([promise](bool ok, std::string text) { promise->set_value({ok, nlohmann::json::parse(text)}); }),
                   "main", app};
    const bool h = dispatch_command(std::move(inv));
    if (handled) *handled = h;
    if (!h) return std::nullopt;  // the dispatcher must not have answered it
    if (!test::eventually(future, 5s)) return std::nullopt;
    return future.get();
}

}  // namespace

TEST(RouteTable, HasTheTwentyFourCommandsWithTheirThreads) {
    // Sync describes how the route is started, not when it answers: test_connection and
    // count_entities are listed here, yet their answers come later from the pool, as
    // DatabaseCommandsNeverHoldTheWindowThread checks.
    const std::set<std::string> sync = {"tessavo_detected", "test_connection", "count_entities",
                                        "fiscal_ports",     "fiscal_detect",   "fiscal_status",
                                        "fiscal_config_get", "fiscal_config_set", "update_status"};
    const std::set<std::string> task = {"autodetect",          "run_extraction",     "open_settings",
                                        "cloud_status",        "cloud_set_api_url",  "cloud_pair_with_code",
                                        "cloud_request_pairing", "cloud_poll_pairing", "cloud_unpair",
                                        "cloud_upload",        "fiscal_scan_network", "fiscal_test_print",
                                        "fiscal_dismiss_warning", "update_check_now", "update_restart_now"};
    std::set<std::string> seen_sync, seen_task;
    for (const auto& r : route_table()) (r.runs == Runs::Sync ? seen_sync : seen_task).insert(std::string(r.name));
    EXPECT_EQ(seen_sync, sync);
    EXPECT_EQ(seen_task, task);
    // The sets drop duplicates, so a name listed twice would pass the two comparisons above. The
    // size catches it: 9 sync and 15 task routes must make 24 entries.
    EXPECT_EQ(route_table().size(), 24u);
}

TEST(Dispatch, UnknownNamesAreNotHandledAndNotAnswered) {
    auto app = std::make_shared<test::FakeApp>();
    // Taken before the calls so that the comparison after the loop shows whether a job was queued.
    // The pool is global and may have been used by earlier tests, so only the difference counts.
    const std::size_t queued = BlockingPool::global().spawned();
    // Names must match exactly: a capital letter, a trailing space or newline, an empty name and a
    // mere prefix of real names are all unknown.
    for (std::string name : {"Fiscal_status", "fiscal_status ", "", "fiscal", "open_settings\n"}) {
        // Starts as true, so the check below passes only if call() really stored the dispatcher's
        // false.
        bool handled = true;
        auto a = call(app, name, "{}", &handled);
        EXPECT_FALSE(handled) << name;
        EXPECT_FALSE(a.has_value()) << name;
    }
    // Nothing was answered, neither at once nor later by a task.
    EXPECT_EQ(BlockingPool::global().spawned(), queued);
    // The name is quoted as it was sent, so its trailing space gives two spaces before "not
    // found".
    EXPECT_EQ(command_not_found("Fiscal_status "), "Command Fiscal_status  not found");
}

TEST(Dispatch, ArgumentErrorsComeBeforeAnyWork) {
    auto app = std::make_shared<test::FakeApp>();
    // The error names the argument and the command, then the reason. A port must fit in 16 bits,
    // so 70000 (above 65535) and -1 are both refused. A config may also be an array read by
    // position, which is why [1] complains that its first element is not a string.
    struct Case {
        std::string name, args, error;
    } cases[] = {
        {"test_connection", "{}",
         "invalid args `conn` for command `test_connection`: command test_connection missing required key conn"},
        {"count_entities", R"({"conn":{"port":1}})",
         "invalid args `conn` for command `count_entities`: missing field `fbclient_path`"},
        {"fiscal_scan_network", R"({"port":70000})",
         "invalid args `port` for command `fiscal_scan_network`: invalid value: integer `70000`, expected u16"},
        {"fiscal_scan_network", R"({"port":-1})",
         "invalid args `port` for command `fiscal_scan_network`: invalid value: integer `-1`, expected u16"},
        {"cloud_set_api_url", R"({"url":5})",
         "invalid args `url` for command `cloud_set_api_url`: invalid type: integer `5`, expected a string"},
        {"cloud_pair_with_code", "{}",
         "invalid args `code` for command `cloud_pair_with_code`: command cloud_pair_with_code missing required key code"},
        {"cloud_upload", R"({"dir":null})",
         "invalid args `dir` for command `cloud_upload`: invalid type: null, expected a string"},
        {"fiscal_config_set", R"({"config":{"tcp_port":"1"}})",
         "invalid args `config` for command `fiscal_config_set`: invalid type: string \"1\", expected u16"},
        {"fiscal_test_print", R"({"config":[1]})",
         "invalid args `config` for command `fiscal_test_print`: invalid type: integer `1`, expected a string"},
        {"run_extraction", R"({"cfg":{}})", "invalid args `cfg` for command `run_extraction`: missing field `conn`"},
    };
    for (const auto& c : cases) {
        auto a = call(app, c.name, c.args);
        ASSERT_TRUE(a) << c.name;
        EXPECT_FALSE(a->ok) << c.name;
        EXPECT_EQ(a->value, c.error) << c.name;
    }
}

TEST(Dispatch, ArgumentsThatCannotBeReadAreNamedNotCalledMissing) {
    auto app = std::make_shared<test::FakeApp>();
    // In the first row the column is that of the closing quote: the opening quote is character 8,
    // the escape takes 9 to 14, and at 15 a second escape should have followed. The second row
    // ends after character 19, so the error is at 20. The third is valid JSON, but C path
    // functions would stop at the NUL and see only /home/x.
    struct Case {
        std::string name, args, error;
    } cases[] = {
        {"cloud_set_api_url", R"({"url":"\ud800"})",
         "invalid args `url` for command `cloud_set_api_url`: parse error at line 1, column 15: syntax error while "
         "parsing value - invalid string: surrogate U+D800..U+DBFF must be "
         "followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
        {"cloud_upload", R"({"dir":"/home/x/pak)",
         "invalid args `dir` for command `cloud_upload`: parse error at line 1, column 20: syntax error while parsing "
         "value - invalid string: missing closing quote; last read: "
         "'\"/home/x/pak'"},
        {"cloud_upload", R"({"dir":"/home/x\u0000/etc"})",
         "invalid args `dir` for command `cloud_upload`: invalid value: string \"/home/x\\u{0}/etc\", expected a "
         "path without NUL characters"},
    };
    for (const auto& c : cases) {
        auto promise = std::make_shared<std::promise<Answer>>();
        // The arguments start out empty and are filled from raw text by set_args below, which
        // keeps a parse failure for the answer instead of failing at once.
        Invocation inv{c.name, JsonValue{},
                       ReplyHandle([promise](bool ok, std::string text) { promise->set_value({ok, nlohmann::json::parse(text)}); }),
                       "settings", app};
        set_args(inv, c.args);
        // Broken arguments still count as handled, since the command's name is known. The failure
        // arrives as its answer.
        ASSERT_TRUE(dispatch_command(std::move(inv)));
        // Taking the future after dispatching is fine, because a promise keeps a value that was
        // set earlier.
        auto f = promise->get_future();
        ASSERT_TRUE(test::eventually(f, 5s)) << c.args;
        const Answer a = f.get();
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.value, c.error) << c.args;
    }
    // A name the page sent is quoted only so far.
    EXPECT_EQ(command_not_found(std::string(5000, 'x')), "Command " + std::string(1000, 'x') + "\u2026 not found");
}

TEST(Dispatch, ExtraArgumentsAreIgnored) {
    auto app = std::make_shared<test::FakeApp>();
    auto plain = call(app, "cloud_status");
    auto extra = call(app, "cloud_status", R"({"x":1,"conn":null})");
    // The two answers are compared with each other instead of with a fixed text, so the test only
    // says that the unknown keys change nothing.
    ASSERT_TRUE(plain && extra);
    EXPECT_EQ(plain->ok, extra->ok);
    EXPECT_EQ(plain->value, extra->value);
}

TEST(Dispatch, JobFailuresCarryTheirCommandsPrefix) {
    // run_job turns an exception into a failed Result, so a throwing job still gives the page an
    // answer. The prefix is followed by a colon and a space, and an empty prefix adds neither.
    auto throwing = []() -> Result<nlohmann::ordered_json> { throw std::runtime_error("boom"); };
    EXPECT_EQ(run_job(THREAD_FAILED, throwing).error(), "Blad watku: job panicked: boom");
    EXPECT_EQ(run_job(CHECK_ABORTED, throwing).error(), "Sprawdzenie przerwane: job panicked: boom");
    EXPECT_EQ(run_job(SEARCH_ABORTED, throwing).error(), "Wyszukiwanie przerwane: job panicked: boom");
    EXPECT_EQ(run_job("", throwing).error(), "job panicked: boom");
    // A job's own failure is passed on unchanged.
    EXPECT_EQ(run_job(THREAD_FAILED, [] { return Result<nlohmann::ordered_json>(fail("Polaczenie nieudane: x")); }).error(),
              "Polaczenie nieudane: x");
}

TEST(Dispatch, OpenSettingsBuildsOnceThenBringsTheWindowBack) {
    auto app = std::make_shared<test::FakeApp>();
    auto first = call(app, "open_settings");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ok);
    EXPECT_TRUE(first->value.is_null());
    ASSERT_EQ(app->built.size(), 1u);
    EXPECT_EQ(app->built[0].label, "settings");
    EXPECT_EQ(app->built[0].title, "Ustawienia: Integrator Orlenta");
    EXPECT_EQ(app->built[0].width, 760);
    EXPECT_EQ(*app->built[0].min_height, 460);

    // The window is left in the application's map, so the second call finds it by its label and
    // must not build another.
    app->windows["settings"]->minimized = true;
    auto second = call(app, "open_settings");
    ASSERT_TRUE(second && second->ok);
    EXPECT_EQ(app->built.size(), 1u);
    // The whole list is compared, so both the order and the absence of further calls matter: the
    // window is shown, restored from its minimized state, and then given focus.
    EXPECT_EQ(app->windows["settings"]->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));

    // A separate application is needed, since in the first one the window already exists and
    // nothing would be built that could be refused.
    auto refusing = std::make_shared<test::FakeApp>();
    refusing->refuse_windows = true;
    auto failed = call(refusing, "open_settings");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value, "Nie moge otworzyc ustawien: no display");
}

TEST(Dispatch, FiscalPortCommandsAnswerArraysAndTheScanItsOwnTexts) {
    auto app = std::make_shared<test::FakeApp>();
    for (std::string name : {"fiscal_ports", "fiscal_detect"}) {
        auto a = call(app, name, R"({"port":1})");
        ASSERT_TRUE(a) << name;
        EXPECT_TRUE(a->ok) << name;
        // Only the type is checked, because the ports found depend on the computer running the
        // test. The unneeded port argument is ignored.
        EXPECT_TRUE(a->value.is_array()) << name;
    }
    // Only answers that come before any address is tried: no test scans a real network.
    auto no_port = call(app, "fiscal_scan_network", R"({"port":0})");
    ASSERT_TRUE(no_port);
    EXPECT_FALSE(no_port->ok);
    // rfind with position 0 looks only at the start of the text, so this is a prefix test; the
    // rest of the message may change freely.
    EXPECT_EQ(no_port->value.get<std::string>().rfind("Wpisz port TCP odczytany z menu drukarki", 0), 0u);
    auto office = call(app, "fiscal_scan_network", R"({"port":631})");
    ASSERT_TRUE(office);
    EXPECT_EQ(office->value.get<std::string>().rfind("Na porcie 631 pracują", 0), 0u);
}

TEST(Dispatch, DatabaseCommandsNeverHoldTheWindowThread) {
    // A server that takes the connection and never answers: the call returns at once and the
    // answer comes later, from the pool, with the command's own texts.
    auto app = std::make_shared<test::FakeApp>();
    for (std::string name : {"test_connection", "count_entities"}) {
        test::SilentServer silent;
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        // The connection is given as an array, whose values are matched to the fields by position.
        // The port is the one the silent server listens on.
        const std::string args = R"({"conn":["libfbclient.so.2","127.0.0.1",)" + std::to_string(silent.port()) +
                                 R"(,"/x.fdb","SYSDBA","x"]})";
        Invocation inv{name, *parse_json(args),
                       ReplyHandle([promise](bool ok, std::string text) {
                           promise->set_value({ok, nlohmann::json::parse(text)});
                       }),
                       "settings", app};
        ASSERT_TRUE(dispatch_command(std::move(inv)));
        // A wait of zero only asks whether the answer is already there. The server is still silent
        // at this point, so an answer now would mean that the attempt was finished before
        // dispatch_command returned.
        EXPECT_EQ(future.wait_for(0s), std::future_status::timeout) << name << " answered on the calling thread";
        // Stopping the server ends the attempt that is waiting for it, which lets the job fail and
        // answer. Without this the wait below could run into its limit.
        silent.stop();
        ASSERT_TRUE(test::eventually(future, 60s)) << name;
        const Answer a = future.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value.get<std::string>().rfind("Polaczenie nieudane: sql error ", 0), 0u) << a.value;
    }
}

TEST(Dispatch, AnUploadRunsAsAJobAndAnswersWithItsText) {
    auto app = std::make_shared<test::FakeApp>();
    test::TempDir tmp;
    // The path lies inside a fresh temporary directory, so it cannot exist and the upload is
    // refused for that reason.
    auto a = call(app, "cloud_upload", nlohmann::json{{"dir", (tmp.path / "missing").string()}}.dump());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, "Nie ma takiego katalogu paczki.");
}

TEST(Dispatch, UpdateStatusAnswersTheStatusWithTheChannelOfNow) {
    // The update state is shared by the whole process, so a check made in another test could
    // otherwise show up in place of "idle".
    reset_update_state();
    auto app = std::make_shared<test::FakeApp>();
    test::TempDir dir;
    app->config_dir = dir.path;
    Stored stored;
    // The channel is saved before the status is asked for and must appear in the answer, although
    // no update check has run yet.
    stored.update_channel = "dev";
    ASSERT_TRUE(save_stored(*app, stored));
    auto a = call(app, "update_status");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->value, nlohmann::json::parse(R"({"current":"0.3.0","channel":"dev","state":"idle","available":null,
        "progress":null,"checked_at_ms":null,"message":"Jeszcze nie sprawdzano."})"));
}
