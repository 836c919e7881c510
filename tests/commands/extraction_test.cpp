/*
 * Runs the export job end to end and checks its returned report, the progress events caught by a
 * fake app and the files in a temporary package folder against each other. The tests pin an order:
 * connect, then claim and create the folder, then run the entity steps, then write the manifest. A
 * failure in the first two returns an error and emits no event, while a failed step is listed in
 * the report and the later steps still run. Tests that must act in the middle of a run do so from
 * the on_emit hook. The last test goes through the command dispatcher; the others call
 * run_extraction_job directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "commands/extraction.h"
#include "extract/value_rules.h"
#include "lib/dispatch.h"
#include "support/eventually.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/firebird_env.h"
#include "support/private_server.h"
#include "support/small_disk.h"

using namespace orlenta;
using namespace std::chrono_literals;

namespace {

// The events of a run as "step/total entity phase count".
std::vector<std::string> progress(const test::FakeApp& app) {
    std::vector<std::string> out;
    for (const auto& [name, p] : app.events) {
        if (name != "extract:progress") continue;
        // dump() turns a missing count into the word null and a number into its digits, so one
        // string covers both, as in "1/1 manifest start null" and "1/1 manifest done 1".
        out.push_back(std::to_string(p["step"].get<int>()) + "/" + std::to_string(p["total"].get<int>()) + " " +
                      p["entity"].get<std::string>() + " " + p["phase"].get<std::string>() + " " + p["count"].dump());
    }
    return out;
}

// Every line of every .ndjson file in the folder is one whole JSON value.
void expect_whole_lines(const std::filesystem::path& dir) {
    // Looks at the folder itself, not at subfolders. A file with no lines passes, as the one left
    // by a failed query must; a line cut off in the middle does not.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".ndjson") continue;
        for (const auto& line : test::file_lines(e.path()))
            EXPECT_TRUE(nlohmann::json::accept(line)) << e.path() << ": " << line;
    }
}

// Reads the change times straight from the table, past the export code, to give the tests an
// expected mark of their own. The result is sorted, so back() is the latest time; year-first text
// sorts in time order.
std::vector<std::string> change_times(const std::string& table) {
    auto c = open_connection(test::test_db().fixture_conn());
    std::vector<std::string> out;
    auto cur = c->query("SELECT CAST(TIME_CHG AS VARCHAR(30)) FROM " + table);
    while (true) {
        auto r = cur->next();
        // A failed read ends the loop just as the last row does, so the caller checks the size of
        // the list before using it.
        if (!r || !*r) break;
        // Rows whose time trims to nothing are left out, so the list can be shorter than the
        // table.
        if (auto t = trim_timestamp((*r)->opt_text(0).value())) out.push_back(*t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Extraction, NoEntitySelectedWritesOnlyTheManifest) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp app;
    test::FakeClock clock;
    // This is 2024-05-17 07:41:07 UTC in milliseconds, the moment the manifest must show below.
    clock.set_unix_ms(1715931667000);
    auto report = run_extraction_job(app, test::export_config(tmp.path / "pkg/", {}), clock);
    ASSERT_TRUE(report) << report.error();
    // Compares the whole text, so the order of the keys counts too. The path comes back as it was
    // given, with its trailing slash.
    EXPECT_EQ(report->to_json().dump(),
              R"({"ok":true,"bundle_path":")" + (tmp.path / "pkg/").string() +
                  R"(","mode":"full","counts":{},"high_water_marks":{},"errors":[]})");
    // The manifest counts as a step of its own, so a run without entities still has a total of 1.
    EXPECT_EQ(progress(app), (std::vector<std::string>{"1/1 manifest start null", "1/1 manifest done 1"}));
    std::ifstream in(tmp.path / "pkg" / "manifest.json");
    std::string manifest((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(manifest.find("\"extracted_at\": \"2024-05-17T07:41:07Z\""), std::string::npos);
    // The manifest ends at its closing brace, with no newline after it.
    EXPECT_EQ(manifest.back(), '}');
}

TEST(Extraction, StepsRunInTheirOrderAndAFailedStepLeavesTheOthersRunning) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp app;
    // The names are deliberately out of order: the steps must follow the job's own order, not that
    // of the selection.
    auto cfg = test::export_config(tmp.path, {"visits", "customers", "item_dosing", "lookups", "price_items", "animals"});
    cfg.conn = test::test_db().conn(test::test_db().broken);  // no visits table
    std::ofstream(tmp.path / "exams.ndjson") << "{\"another\":\"run\"}\n";
    auto report = run_extraction_job(app, cfg);
    ASSERT_TRUE(report) << report.error();
    const auto p = progress(app);
    // Six entities and the manifest make 7 steps with two events each, so 14. Step n starts at
    // index 2 * (n - 1): visits is step 5, so its start is p[8] and its error p[9].
    ASSERT_EQ(p.size(), 14u);
    EXPECT_EQ(p[0], "1/7 lookups start null");
    EXPECT_EQ(p[2], "2/7 customers start null");
    EXPECT_EQ(p[4], "3/7 price_items start null");
    EXPECT_EQ(p[6], "4/7 animals start null");
    EXPECT_EQ(p[8], "5/7 visits start null");
    EXPECT_EQ(p[9], "5/7 visits error null");
    EXPECT_EQ(p[10], "6/7 item_dosing start null");
    EXPECT_EQ(p[13], "7/7 manifest done 1");
    EXPECT_FALSE(report->ok);
    ASSERT_EQ(report->errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the server's message open.
    EXPECT_EQ(report->errors[0].rfind("visits: sql error -204: ", 0), 0u) << report->errors[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : report->counts) keys.push_back(k);
    // The keys come in alphabetical order, not in step order. The failed visits step has no count
    // at all, not a count of 0.
    EXPECT_EQ(keys, (std::vector<std::string>{"animals", "customers", "item_dosing", "lookups", "price_items"}));
    // lookups succeeded and still has no entry, because it never reports a mark; visits has none
    // because its step failed.
    EXPECT_FALSE(report->high_water_marks.contains("lookups"));
    EXPECT_FALSE(report->high_water_marks.contains("visits"));
    EXPECT_EQ(test::file_lines(tmp.path / "visits.ndjson").size(), 0u);  // created, then the query failed
    EXPECT_EQ(test::file_lines(tmp.path / "exams.ndjson").size(), 1u);  // not selected: untouched
    EXPECT_EQ(test::file_lines(tmp.path / "customers.ndjson").size(), report->counts["customers"]);
    expect_whole_lines(tmp.path);
}

TEST(Extraction, RunLevelFailures) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp app;
    auto cfg = test::export_config(tmp.path / "never", {"customers"});
    cfg.conn.pass = "wrong";
    auto r = run_extraction_job(app, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Polaczenie nieudane: sql error -902: ", 0), 0u) << r.error();
    // The connection is tried before the folder is created, so a wrong password leaves nothing on
    // the disk.
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "never"));

    // A regular file stands where a parent folder is needed, so the package folder cannot be
    // created below it.
    std::ofstream(tmp.path / "file") << "x";
    auto below_file = run_extraction_job(app, test::export_config(tmp.path / "file" / "pkg", {"customers"}));
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().rfind("Nie moge utworzyc katalogu wyjsciowego: ", 0), 0u) << below_file.error();
    EXPECT_TRUE(app.events.empty());
}

TEST(Extraction, AManifestThatCannotBeWrittenFailsTheRun) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp app;
    // A folder already holds the manifest's name, so the file cannot be created there.
    std::filesystem::create_directories(tmp.path / "manifest.json");
    auto r = run_extraction_job(app, test::export_config(tmp.path, {}));
    // The run still answers with a report, not an error: by then the steps are over, and the
    // failure shows in ok and errors.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0].rfind("manifest: Nie moge utworzyc manifest.json: ", 0), 0u) << r->errors[0];
    EXPECT_EQ(progress(app).back(), "1/1 manifest error null");
}

TEST(Extraction, IncrementalRunsFilterByTheSinceMarkAndKeepTheLargestChangeTime) {
    REQUIRE_TEST_DB();
    const auto times = change_times("WIZYTY");
    ASSERT_GE(times.size(), 3u);
    // The middle time leaves entries on both sides: of 3 times, index 1 is taken. The check above
    // guarantees at least 3.
    const std::string since = times[times.size() / 2];
    // Rows later than the mark within its second count as newer: marks carry no fraction.
    std::uint64_t newer = 0;
    {
        auto c = open_connection(test::test_db().fixture_conn());
        auto cur = c->query("SELECT COUNT(*) FROM WIZYTY WHERE TIME_CHG > CAST(? AS TIMESTAMP)", std::vector<std::string>{since});
        newer = static_cast<std::uint64_t>((*cur->next())->i64(0).value());
    }
    test::TempDir tmp;

    // All these runs write into the same folder, so each must replace the files of the one before.
    // The app is new each time, so no events carry over.
    auto run = [&](std::string mode, std::optional<std::map<std::string, std::string>> hw) {
        test::FakeApp app;
        auto cfg = test::export_config(tmp.path, {"visits", "price_items"}, std::move(mode));
        cfg.high_water = std::move(hw);
        auto r = run_extraction_job(app, cfg);
        EXPECT_TRUE(r) << r.error();
        return *r;
    };
    // A full run is given a mark as well and must ignore it; its visit count is the whole-table
    // figure for the comparisons below.
    const auto full = run("full", std::map<std::string, std::string>{{"visits", since}});
    EXPECT_EQ(full.high_water_marks.at("visits"), times.back());
    const std::uint64_t all_visits = full.counts.at("visits");

    const auto inc = run("incremental", std::map<std::string, std::string>{{"visits", since}});
    EXPECT_EQ(inc.counts.at("visits"), newer);
    EXPECT_EQ(inc.high_water_marks.at("visits"), times.back());  // not the since mark
    EXPECT_EQ(inc.counts.at("price_items"), full.counts.at("price_items"));  // no mark: read whole

    const auto nothing_new = run("incremental", std::map<std::string, std::string>{{"visits", "9999-01-01 00:00:00"}});
    EXPECT_EQ(nothing_new.counts.at("visits"), 0u);
    // The entry is there but empty: at() would throw if the step had left it out. A caller can
    // thus tell "nothing new" from a step that failed.
    EXPECT_EQ(nothing_new.high_water_marks.at("visits"), std::nullopt);
    EXPECT_EQ(test::file_lines(tmp.path / "visits.ndjson").size(), 0u);

    // The mode is compared with its case, so "Incremental" is not an incremental run and the mark
    // is ignored.
    EXPECT_EQ(run("Incremental", std::map<std::string, std::string>{{"visits", since}}).counts.at("visits"), all_visits);
    EXPECT_EQ(run("incremental", std::nullopt).counts.at("visits"), all_visits);
}

TEST(Extraction, ASecondExportIntoAFolderBeingWrittenIsRefused) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp first_app;
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    // Holds the first run still inside its first event, when it has already claimed the folder. A
    // std::once_flag cannot be copied, so it sits behind a shared_ptr to keep the callback
    // copyable. Later events pass straight through.
    first_app.on_emit = [&, once = std::make_shared<std::once_flag>()](const std::string&, const auto&) {
        std::call_once(*once, [&] {
            inside.set_value();
            released.wait();
        });
    };
    auto first = std::async(std::launch::async, [&] {
        return run_extraction_job(first_app, test::export_config(tmp.path / "pkg", {"customers"}));
    });
    // Without this wait the second run could start first and take the folder itself.
    inside.get_future().wait();

    test::FakeApp second_app;
    // "pkg/./" spells the same folder differently, so the claim must compare folders and not the
    // text of their paths.
    auto same = run_extraction_job(second_app, test::export_config(tmp.path / "pkg/./", {"customers"}));
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), "Eksport do tego katalogu juz trwa. Poczekaj, az sie skonczy.");
    EXPECT_TRUE(second_app.events.empty());
    // The claim covers one folder only: another export may run at the same time elsewhere.
    auto other = run_extraction_job(second_app, test::export_config(tmp.path / "other", {"customers"}));
    EXPECT_TRUE(other && other->ok);

    release.set_value();
    auto done = first.get();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok);
    // The refused run must not have emptied or added to the file that the first was still writing.
    EXPECT_EQ(test::file_lines(tmp.path / "pkg" / "customers.ndjson").size(), done->counts.at("customers"));
    // Free again once the first run is over.
    EXPECT_TRUE(run_extraction_job(second_app, test::export_config(tmp.path / "pkg", {})));
}

TEST(Extraction, AFolderWithoutANameIsNeverClaimed) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp app;
    // The link's target is its own name, so resolving any path through it goes round until the
    // system gives up.
    std::filesystem::create_directory_symlink("loop", tmp.path / "loop");
    const std::string prefix = "Nie moge utworzyc katalogu wyjsciowego: ";
    struct Case {
        std::string dir, error;
    } cases[] = {
        {(tmp.path / std::string(5000, 'x')).string(), prefix + "File name too long (os error 36)"},
        {"", prefix + "Invalid argument (os error 22)"},
        {(tmp.path / "loop" / "pkg").string(), prefix + "Too many levels of symbolic links (os error 40)"},
    };
    // Each answer holds on every try: a failed run leaves nothing claimed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (const auto& c : cases) {
            auto r = run_extraction_job(app, test::export_config(c.dir, {"customers"}));
            // Prints the length in place of the path, since one of the paths is over 5000
            // characters long.
            ASSERT_FALSE(r) << c.dir.size();
            EXPECT_EQ(r.error(), c.error) << c.dir.size();
        }
    }
    // Both the folder and the password are bad here. The connection error must win, because
    // connecting comes first.
    auto unreachable = test::export_config(cases[0].dir, {"customers"});
    unreachable.conn.pass = "wrong";
    auto r = run_extraction_job(app, unreachable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Polaczenie nieudane: ", 0), 0u) << r.error();
    EXPECT_TRUE(app.events.empty());
}

TEST(Extraction, AFullDiskFailsItsStepsAndLeavesNoHalfManifest) {
    REQUIRE_TEST_DB();
    test::SmallDisk disk(64 * 1024);
    REQUIRE_SMALL_DISK(disk);
    // The space is used up before the run starts, so even the first step has no room to write.
    disk.fill();
    test::FakeApp app;
    auto r = run_extraction_job(app, test::export_config(disk.path(), {"lookups", "customers", "treatments"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ok);
    // The errors stand in step order, and the manifest is still tried after all the entity steps
    // have failed.
    EXPECT_EQ(r->errors, (std::vector<std::string>{"lookups: No space left on device (os error 28)",
                                                   "customers: No space left on device (os error 28)",
                                                   "treatments: No space left on device (os error 28)",
                                                   "manifest: No space left on device (os error 28)"}));
    EXPECT_TRUE(r->counts.empty());
    EXPECT_FALSE(std::filesystem::exists(disk.path() / "manifest.json"));
    expect_whole_lines(disk.path());
}

TEST(Extraction, LinksPlantedInThePackageFolderAreReplaced) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp app;
    const auto pkg = tmp.path / "pkg";
    std::filesystem::create_directories(pkg);
    // Both output names link to this file. Writing through either link would overwrite its text,
    // so the run has to put a new regular file in the link's place.
    std::ofstream(tmp.path / "victim") << "precious\n";
    for (const char* name : {"customers.ndjson", "manifest.json"})
        std::filesystem::create_symlink(tmp.path / "victim", pkg / name);
    auto r = run_extraction_job(app, test::export_config(pkg, {"customers"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(test::file_content(tmp.path / "victim"), "precious\n");
    EXPECT_FALSE(std::filesystem::is_symlink(pkg / "customers.ndjson"));
    EXPECT_FALSE(std::filesystem::is_symlink(pkg / "manifest.json"));
    EXPECT_EQ(test::file_lines(pkg / "customers.ndjson").size(), r->counts.at("customers"));
    EXPECT_NE(test::file_content(pkg / "manifest.json").find("\"customers\": "), std::string::npos);
}

TEST(Extraction, ADatabaseThatGoesAwayMidRunFailsTheRemainingSteps) {
    // The test stops the server in the middle of a run, so it needs one of its own and not the one
    // other tests use.
    test::PrivateServer server;
    ASSERT_TRUE(server.started());
    test::TempDir tmp;
    test::FakeApp app;
    app.on_emit = [&](const std::string&, const nlohmann::ordered_json& p) {
        // The start event is emitted before the step reads its rows, and the hook runs inside the
        // job. So customers is already written, while price_items and visits find no server.
        if (p["entity"] == "price_items" && p["phase"] == "start") server.stop();
    };
    auto cfg = test::export_config(tmp.path, {"customers", "price_items", "visits"});
    cfg.conn = server.conn();
    auto r = run_extraction_job(app, cfg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->counts.contains("customers"));
    ASSERT_EQ(r->errors.size(), 2u);
    EXPECT_EQ(r->errors[0].rfind("price_items: ", 0), 0u);
    EXPECT_EQ(r->errors[1].rfind("visits: ", 0), 0u);
    // The manifest needs no database, so it is written even after the connection is lost.
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "manifest.json"));
    expect_whole_lines(tmp.path);
}

TEST(Extraction, TheCommandAnswersTheReport) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    auto app = std::make_shared<test::FakeApp>();
    // The reply handler shares ownership of the promise, so a reply that comes after the test has
    // given up waiting still has a valid place to go.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    nlohmann::json cfg = {{"conn", {{"fbclient_path", "libfbclient.so.2"}, {"host", "localhost"},
                                    {"port", test::test_db().port}, {"db_path", test::test_db().fixture},
                                    {"user", "SYSDBA"}, {"pass", test::test_db().password}}},
                          {"output_dir", tmp.path.string()}, {"mode", "full"},
                          {"entities", {{"lookups", false}, {"customers", true}, {"animals", false}, {"visits", false},
                                        {"price_items", false}}},
                          {"include_photos", false}};
    Invocation inv{"run_extraction", *parse_json(nlohmann::json{{"cfg", cfg}}.dump()),
                   ReplyHandle([promise](bool ok, std::string text) { promise->set_value({ok, text}); }), "settings", app};
    ASSERT_TRUE(dispatch_command(std::move(inv)));
    auto f = promise->get_future();
    ASSERT_TRUE(test::eventually(f, 30s));
    // This ok says that the command was answered; the "ok" inside the text says whether the export
    // steps succeeded. Both are checked.
    auto [ok, text] = f.get();
    EXPECT_TRUE(ok) << text;
    // ordered_json keeps the keys as they were written, which the check of the first key needs;
    // plain json would sort them.
    auto j = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(j.begin().key(), "ok");
    EXPECT_TRUE(j["ok"].get<bool>());
    EXPECT_TRUE(j["counts"].contains("customers"));
}
