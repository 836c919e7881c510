/*
 * Uploads package folders to a fake service running inside the test process, then compares what
 * the service received, which progress events the app collected and what the resume record in the
 * folder says. The tests write newline-separated JSON files beside a manifest and call upload. The
 * resume record, upload.json, links one run to the next: it keeps the external id, the service's
 * package id and the number of acknowledged chunks per entity. Tests that upload twice therefore
 * depend on keeping the same folder. The app must be paired first, which the fixture does in its
 * constructor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "cloud/upload.h"
#include "commands/extraction.h"
#include "support/cloud_env.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"
#include "support/fake_cloud/fake_imports.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

// Members are constructed in the order they are declared, so cloud must stay above imports, which
// takes it as an argument. Destruction runs the other way, so scope outlives everything declared
// after it.
struct UploadTest : ::testing::Test {
    CloudTestScope scope;
    FakeCloud cloud;
    FakeImports imports{cloud};
    TempDir config, pkg;
    FakeApp app;

    // Pairs the app with the fake service: the same public key goes into the service's device list
    // and into the stored connection. config_dir has to be set before load_device_key and
    // save_stored, since both are given their folder through app. The manifest's customers mark is
    // the one expected later in completion requests.
    UploadTest() {
        app.config_dir = config.path;
        auto key = load_device_key(app);
        EXPECT_TRUE(key);
        cloud.add_device("c-1", key->public_key);
        Stored stored;
        stored.api_url = cloud.base_url();
        stored.connector_id = "c-1";
        stored.public_key = key->public_key;
        EXPECT_TRUE(save_stored(app, stored));
        write("manifest.json", R"({"counts":{},"high_water_marks":{"customers":"2024-05-01 10:00:00"},"mode":"full",)"
                               R"("schema_version":"0.1","source_db_charset":"WIN1250","source_system":"tessavo"})");
    }

    // Opening the stream truncates, so a test can replace the default manifest by writing the same
    // name again. Binary mode keeps line ends as given, and the temporary stream is closed when
    // the statement ends, so the file is complete on return.
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(pkg.path / name, std::ios::binary) << bytes;
    }
    // `n` records {"source_id":"<prefix><i>"} padded to about `pad` bytes each.
    static std::string lines(int n, const std::string& prefix = "r", std::size_t pad = 0) {
        // nlohmann::json writes object keys in sorted order, so data comes before source_id. With
        // pad 0, record r0 is {"data":"","source_id":"r0"}, 28 bytes without the newline; that is
        // the 28 taken off 600,000 in the byte limit case. An index of two digits adds one byte.
        std::string out;
        for (int i = 0; i < n; ++i)
            out += nlohmann::json{{"source_id", prefix + std::to_string(i)}, {"data", std::string(pad, 'x')}}.dump() + "\n";
        return out;
    }
    Result<UploadResult> upload() { return upload_package(app, pkg.path.string()); }
    // Reads the record from disk on every call, so a test sees what the next run would start from.
    UploadState state() { return load_upload_state(pkg.path); }

    // The upload events as "entity phase done/total step/steps".
    std::vector<std::string> progress() {
        // The lock is held for the whole walk because an upload can be adding events from another
        // thread. Events with other names are left out.
        std::vector<std::string> out;
        std::lock_guard lock(app.events_mu);
        for (const auto& [name, p] : app.events)
            if (name == "upload:progress")
                out.push_back(p["entity"].get<std::string>() + " " + p["phase"].get<std::string>() + " " +
                              p["done"].dump() + "/" + p["total"].dump() + " " + p["step"].dump() + "/" + p["steps"].dump());
        return out;
    }
    // Sizes of the chunks of one entity, in the order received.
    std::vector<std::size_t> chunk_sizes(const std::string& entity) {
        // Looks at the first package only; at(0) throws when there is none. Copying it into p
        // keeps its chunks alive during the loop, whatever packages() returns.
        std::vector<std::size_t> out;
        const auto p = imports.packages().at(0);
        for (const auto& c : p.chunks)
            if (c.entity == entity) out.push_back(c.records.size());
        return out;
    }
    // package is a position in packages(), counted from 0, and is turned into the service's id to
    // fetch the records. Position 1 is the package made after the service forgot the first.
    std::vector<std::string> received_ids(const std::string& entity, std::size_t package = 0) {
        std::vector<std::string> out;
        for (const auto& r : imports.records(imports.packages().at(package).id, entity)) out.push_back(r["source_id"]);
        return out;
    }
    // The ids that lines() gives for the same n and prefix, in the same order. Comparing whole
    // vectors catches a lost, repeated or reordered record at once.
    static std::vector<std::string> ids(int n, const std::string& prefix = "r") {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }
};

}  // namespace

// A chunk closes when it holds 200 records, so 201 lines give chunks of 200 and 1. The last
// partial chunk has no chunk event of its own: its records first show in the done event, as in
// chunk 200/201 followed by done 201/201. With exactly 200 lines both events show 200/200.
TEST_F(UploadTest, ChunksCloseAt200RecordsOrAtTheByteLimit) {
    struct Case {
        int lines;
        std::size_t pad;
        std::vector<std::size_t> chunks;
        std::vector<std::string> events;
    } cases[] = {
        {200, 0, {200}, {"customer start 0/200 1/1", "customer chunk 200/200 1/1", "customer done 200/200 1/1"}},
        {201, 0, {200, 1}, {"customer start 0/201 1/1", "customer chunk 200/201 1/1", "customer done 201/201 1/1"}},
        // Lines of 600,000 bytes: every second one reaches the limit.
        {3, 600'000 - 28, {2, 1}, {"customer start 0/3 1/1", "customer chunk 2/3 1/1", "customer done 3/3 1/1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // A new folder has no upload.json, so no case resumes the one before it.
        TempDir fresh;
        std::filesystem::copy_file(pkg.path / "manifest.json", fresh.path / "manifest.json");
        std::ofstream(fresh.path / "customers.ndjson") << lines(c.lines, "r", c.pad);
        {
            // The app is shared by the cases and its events pile up, so they are cleared for
            // progress() to return this case alone.
            std::lock_guard lock(app.events_mu);
            app.events.clear();
        }
        imports.forget_packages();
        auto r = upload_package(app, fresh.path.string());
        ASSERT_TRUE(r) << r.error();
        const auto all = imports.packages();
        // The package is picked by the id the upload returned, not by position. p refers into all,
        // so all has to stay a named vector while p is used.
        const FakePackage& p = *std::find_if(all.begin(), all.end(), [&](const auto& x) { return x.id == r->packageId; });
        std::vector<std::size_t> sizes;
        std::vector<std::uint64_t> seqs;
        std::vector<std::string> got;
        for (const auto& ch : p.chunks) {
            sizes.push_back(ch.records.size());
            seqs.push_back(ch.seq);
            for (const auto& rec : ch.records) got.push_back(rec["source_id"]);
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(seqs.size(), c.chunks.size());
        // Sequence numbers start at 0 and rise by one in the order the chunks arrived.
        for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
        EXPECT_EQ(got, ids(c.lines));
        EXPECT_EQ(progress(), c.events);
        // done counts acknowledged chunks, while sent and created count records: 201 lines leave
        // done at 2 and sent at 201.
        EXPECT_EQ(load_upload_state(fresh.path).done.at("customer"), c.chunks.size());
        EXPECT_EQ(r->sent.at("customer"), static_cast<std::uint64_t>(c.lines));
        EXPECT_EQ(r->created.at("customer"), static_cast<std::uint64_t>(c.lines));
        EXPECT_TRUE(r->ok);
    }
}

// The service finds a package again by its external id: a made-up one could join another
// computer's package.
TEST_F(UploadTest, ARandomSourceThatFailsStopsANewUploadBeforeAnythingIsSent) {
    write("customers.ndjson", lines(2));
    cloud_platform().random_bytes = [](std::span<unsigned char>) -> Status {
        return fail("Function not implemented (os error 38)");
    };
    auto r = upload();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Brak zrodla losowosci: Function not implemented (os error 38)");
    // The external id is drawn before the first request and before the resume record is written,
    // so a failed draw leaves neither behind.
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(imports.packages().empty());
    EXPECT_FALSE(std::filesystem::exists(pkg.path / "upload.json"));
}

TEST_F(UploadTest, SendsThePackageAndCompletesItWithTheMarks) {
    write("lookups.ndjson", R"({"entity":"lookup","lookup_type":"species","source_id":"1","data":{"z":1,"a":2.5}})" "\n");
    write("visits.ndjson", "\n  \t\n");  // blank only
    // The record is readable, but the file name belongs to no entity the upload sends. Such files
    // are listed in notSupported and left out of the step count, which is why the events below say
    // 1/2 and 2/2 with four data files in the folder.
    write("treatments.ndjson", lines(1));
    write(".ndjson", "");
    auto r = upload();
    ASSERT_TRUE(r) << r.error();
    const auto p = imports.packages().at(0);
    // The id sent to the service is the one kept on disk; a later run has to present the same id
    // to find this package again.
    EXPECT_EQ(p.create_body["externalId"], state().external_id);
    EXPECT_TRUE(std::regex_match(state().external_id.c_str(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(p.create_body["sourceSystem"], "tessavo");
    EXPECT_EQ(p.create_body["manifest"]["high_water_marks"]["customers"], "2024-05-01 10:00:00");
    // Keys of the records go out in byte order, numbers as they were.
    const auto chunk_req = cloud.requests_to("POST", "/v1/import/packages/" + p.id + "/chunks").at(0);
    // The file has z before a inside data; the body has them sorted, and 2.5 is still 2.5.
    EXPECT_NE(chunk_req.body.find(R"({"data":{"a":2.5,"z":1},"entity":"lookup")"), std::string::npos) << chunk_req.body;
    EXPECT_EQ(chunk_req.header("authorization").rfind("Bearer tok-", 0), 0u);
    // The customers mark is sent although the folder holds no customers file: the marks come from
    // the manifest, not from the records that went out.
    EXPECT_EQ(p.completions, (std::vector<nlohmann::json>{{{"highWater", {{"customers", "2024-05-01 10:00:00"}}}}}));
    // Comparing the dumped text also fixes the order of the keys. visit appears in sent with 0 but
    // not in created, updated or skipped, because no chunk was sent for it. Unsupported files do
    // not turn ok to false.
    EXPECT_EQ(r->to_json().dump(),
              R"({"ok":true,"packageId":")" + p.id +
                  R"(","sent":{"lookup":1,"visit":0},"created":{"lookup":1},"updated":{"lookup":0},"skipped":{"lookup":0},)"
                  R"("notSupported":[".ndjson","treatments.ndjson"],"errors":[]})");
    EXPECT_EQ(progress(), (std::vector<std::string>{"lookup start 0/1 1/2", "lookup done 1/1 1/2", "visit start 0/0 2/2",
                                                    "visit done 0/0 2/2"}));
    EXPECT_EQ(state().package_id, p.id);
}

TEST_F(UploadTest, ChunkBodiesCarryEachLineAsItsByteOrderedValue) {
    const std::vector<std::string> records = {
        R"({"entity":"customer","source_system":"tessavo","source_id":"1","is_deleted":false,"data":{"b":"ż\"\\\/","a":1e5}})",
        R"({"z":[1.0,-0,-0.0,0.1,18446744073709551615,-9223372036854775809],"a":"\u00e9\u0001\ud83d\ude00","a":2})",
        R"(  {"b":{"y":1,"x":[{"d":null,"c":true}]},"\u0061":"A"}  )",
        R"("text")",
    };
    std::string file;
    // Each record is followed by a carriage return and newline, an empty line and an unreadable
    // line. The carriage return is white space to JSON, the empty line is passed over silently,
    // and each unreadable line adds one error, so four records end with four errors.
    for (const auto& r : records) file += r + "\r\n\n not json\n";
    write("customers.ndjson", file);
    auto r = upload();
    ASSERT_TRUE(r) << r.error();
    nlohmann::json expected = {{"entity", "customer"}, {"records", nlohmann::json::array()}, {"seq", 0}};
    // The expected body is built by parsing each line into a tree and sorting it, then dumping the
    // whole request. The comparison is byte for byte, so number forms, escapes and the last of two
    // duplicate keys all have to match.
    for (const auto& line : records) expected["records"].push_back(sorted_json(*parse_json(line)));
    const auto chunk_req = cloud.requests_to("POST", "/v1/import/packages/" + r->packageId + "/chunks").at(0);
    EXPECT_EQ(chunk_req.body, expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(r->errors.size(), records.size());
}

// The manifest has a mode that is not a string and lacks the schema version and source system, so
// the create request falls back to full, 0.1 and tessavo. Without marks the completion body is an
// empty object, with no highWater key.
TEST_F(UploadTest, AnEmptyPackageIsCreatedAndCompleted) {
    write("manifest.json", R"({"high_water_marks":{},"mode":7})");
    auto r = upload();
    ASSERT_TRUE(r) << r.error();
    const auto p = imports.packages().at(0);
    EXPECT_EQ(p.create_body["mode"], "full");
    EXPECT_EQ(p.create_body["schemaVersion"], "0.1");
    EXPECT_EQ(p.create_body["sourceSystem"], "tessavo");
    EXPECT_TRUE(p.chunks.empty());
    EXPECT_EQ(p.completions, (std::vector<nlohmann::json>{nlohmann::json::object()}));
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->sent.empty() && r->created.empty());
}

// Covers two kinds of trouble that do not stop an upload: a line that cannot be parsed, and
// records the service refuses in its answer. Both make ok false, yet the package is still
// completed.
TEST_F(UploadTest, BadLinesAndRefusedRecordsAreListedAndTheUploadGoesOn) {
    write("customers.ndjson", lines(2) + "not json\n" + lines(1, "s"));
    imports.chunk_reply = [](const ReceivedChunk&) {
        nlohmann::json errors = nlohmann::json::array();
        errors.push_back(nlohmann::json::object());  // neither id nor reason
        for (int i = 1; i < 25; ++i) errors.push_back({{"sourceId", "r" + std::to_string(i)}, {"reason", "brak nazwy"}});
        return nlohmann::json{{"created", 1}, {"updated", -1}, {"skipped", "x"}, {"errors", errors}};
    };
    auto r = upload();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ok);
    // One entry is for the unreadable line and 20 are from the service's 25, so the rest are cut
    // off. The entry without an id comes first at index 1, which puts record r1 at index 2 and r19
    // at index 20.
    ASSERT_EQ(r->errors.size(), 21u);
    EXPECT_EQ(r->errors[0].rfind("customers.ndjson: nieczytelna linia (", 0), 0u) << r->errors[0];
    EXPECT_EQ(r->errors[1], "customer ?: nieznany powod");
    EXPECT_EQ(r->errors[20], "customer r19: brak nazwy");
    EXPECT_EQ(r->sent.at("customer"), 3u);
    EXPECT_EQ(r->updated.at("customer"), UINT64_MAX);  // wraps, as the service's counts are signed
    // A count that is not a number is taken as 0.
    EXPECT_EQ(r->skipped.at("customer"), 0u);
    // The total counts the unreadable line, the done figure does not: 4 lines, 3 sent. Refused
    // records still count as sent.
    EXPECT_EQ(progress().back(), "customer done 3/4 1/1");
    EXPECT_EQ(imports.packages().at(0).completions.size(), 1u);
}

// Unlike bad JSON, bytes that are not UTF-8 end the run. The total is 250 because counting stops
// at that line. The first 200 records fill a chunk and are sent; the 50 after them are still
// waiting in an open chunk and are dropped with the error, so done is 1 and the package is not
// completed.
TEST_F(UploadTest, ALineThatIsNotUtf8EndsTheUploadAfterTheChunksBeforeIt) {
    write("customers.ndjson", lines(250) + "{\"source_id\":\"\xff\"}\n" + lines(5, "t"));
    auto r = upload();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Blad odczytu customers.ndjson: ", 0), 0u) << r.error();
    EXPECT_EQ(chunk_sizes("customer"), (std::vector<std::size_t>{200}));
    EXPECT_EQ(progress().front(), "customer start 0/250 1/1");
    EXPECT_EQ(state().done.at("customer"), 1u);
    EXPECT_TRUE(imports.packages().at(0).completions.empty());
}

TEST_F(UploadTest, ResumesAfterTheServiceDiesWithoutSendingAChunkTwice) {
    write("lookups.ndjson", lines(30, "l"));
    write("customers.ndjson", lines(1000));
    imports.die_after_chunks(3);  // lookups' one chunk, then two of customers
    // A chunk's progress is reported only once its record is on disk.
    std::vector<std::string> on_disk;
    // Runs during each emit and reads the record from disk at that moment. If the event came
    // before the save, the second number would lag by one, giving customer 200 0. The 30 lookups
    // never fill a chunk, so they add no entry.
    app.on_emit = [&](const std::string&, const nlohmann::ordered_json& p) {
        if (p["phase"] != "chunk") return;
        const std::string entity = p["entity"];
        on_disk.push_back(entity + " " + p["done"].dump() + " " + std::to_string(state().done[entity]));
    };
    auto first = upload();
    // The callback would otherwise go on adding to on_disk during the later uploads.
    app.on_emit = nullptr;
    EXPECT_EQ(on_disk, (std::vector<std::string>{"customer 200 1", "customer 400 2"}));
    ASSERT_FALSE(first);
    EXPECT_EQ(state().done, (std::map<std::string, std::uint64_t>{{"customer", 2}, {"lookup", 1}}));

    imports.recover();
    {
        std::lock_guard lock(app.events_mu);
        app.events.clear();
    }
    auto second = upload();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(imports.packages().size(), 1u);  // found again by its external id
    // insert returns false in second for a pair already present, so a chunk received twice fails
    // here.
    std::set<std::pair<std::string, std::uint64_t>> seen;
    const auto p = imports.packages().at(0);
    for (const auto& c : p.chunks) EXPECT_TRUE(seen.insert({c.entity, c.seq}).second) << c.seq;
    EXPECT_EQ(received_ids("customer"), ids(1000));
    EXPECT_EQ(received_ids("lookup"), ids(30, "l"));
    // sent includes the records of chunks passed over, so it covers the whole file even on a
    // resumed run.
    EXPECT_EQ(second->sent.at("customer"), 1000u);
    EXPECT_EQ(second->created.at("customer"), 600u);  // only what this run sent
    EXPECT_EQ(second->created.count("lookup"), 0u);
    // Chunks passed over still report progress.
    EXPECT_EQ(progress().at(3), "customer chunk 200/1000 2/2");
    EXPECT_EQ(state().done, (std::map<std::string, std::uint64_t>{{"customer", 5}, {"lookup", 1}}));

    // An unchanged folder sends nothing again and completes once more.
    auto third = upload();
    ASSERT_TRUE(third) << third.error();
    // One chunk of lookups and five of customers, the same six as after the second run.
    EXPECT_EQ(imports.packages().at(0).chunks.size(), 6u);
    EXPECT_TRUE(third->created.empty());
    EXPECT_EQ(imports.packages().at(0).completions.size(), 2u);
}

// libcurl would send a request again on a fresh connection when the reused one died under it;
// the service may have taken the chunk before it dropped the connection.
TEST_F(UploadTest, AChunkWhoseConnectionDiesUnansweredIsNotSentAgain) {
    write("customers.ndjson", lines(450));  // chunks of 200, 200 and 50 records
    imports.drop_one_chunk_after(1);
    auto first = upload();
    ASSERT_FALSE(first);
    const std::string chunks = "/v1/import/packages/" + imports.packages().at(0).id + "/chunks";
    EXPECT_EQ(first.error(), "Brak polaczenia z " + cloud.base_url() + chunks +
                                 ": the connection closed without an answer; the request was not sent again");
    const auto sent = cloud.requests_to("POST", chunks);
    // The first request was answered and the second was dropped. A third would mean the lost chunk
    // had been repeated within the same run.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(sent[1].body)["seq"], 1);
    EXPECT_EQ(state().done.at("customer"), 1u);
    EXPECT_TRUE(imports.packages().at(0).completions.empty());

    auto second = upload();
    ASSERT_TRUE(second) << second.error();
    // Sequence 0, then 1 unanswered, then 1 again and 2 in the second run. The service lists 1
    // only once, as it did not keep the dropped one.
    EXPECT_EQ(cloud.requests_to("POST", chunks).size(), 4u);
    std::vector<std::uint64_t> seqs;
    const auto package = imports.packages().at(0);
    for (const auto& c : package.chunks) seqs.push_back(c.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(received_ids("customer"), ids(450));
}

// The program killed mid-upload: the record on disk is whole and behind by at most the
// acknowledged chunk whose record was being written, and the next run sends the rest.
TEST_F(UploadTest, AKilledUploadResumesFromItsRecord) {
    write("customers.ndjson", lines(3000));  // 15 chunks
    // Both are atomic because the reply runs on another thread of this process while the test
    // thread stores the pid and then blocks in waitpid.
    std::atomic<pid_t> child{0};
    std::atomic<int> received{0};
    imports.chunk_reply = [&](const ReceivedChunk& c) {
        // Killed while the sixth chunk waits for its answer.
        if (++received == 6) ::kill(child.load(), SIGKILL);
        return nlohmann::json{{"created", c.records.size()}};
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child is a copy of the test process. _exit ends it without running the fixture's
    // destructors or exit handlers and without returning into the test runner.
    if (pid == 0) ::_exit(upload() ? 0 : 1);
    child = pid;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const std::uint64_t done = state().done.at("customer");
    EXPECT_TRUE(done == 4 || done == 5) << done;  // chunks 0-4 were answered, 5 was not
    imports.chunk_reply = [](const ReceivedChunk& c) { return nlohmann::json{{"created", c.records.size()}}; };
    auto again = upload();
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(imports.packages().size(), 1u);
    std::map<std::uint64_t, int> times;
    std::map<std::uint64_t, nlohmann::json> by_seq;
    const auto package = imports.packages().at(0);
    for (const auto& c : package.chunks) {
        // times counts every arrival of a sequence number, while by_seq keeps one copy of its
        // records. Walking by_seq in key order then gives the ids in file order, without repeats.
        ++times[c.seq];
        by_seq[c.seq] = c.records;
    }
    std::vector<std::string> ids_received;
    for (const auto& [seq, records] : by_seq)
        for (const auto& r : records) ids_received.push_back(r["source_id"]);
    EXPECT_EQ(ids_received, ids(3000));
    // The killed run delivered chunks 0 to 5 and the next run starts at done, so the overlap
    // arrives twice. With done at 4 that is chunks 4 and 5; with done at 5 it is chunk 5 alone.
    for (const auto& [seq, n] : times) EXPECT_EQ(n, seq >= done && seq <= 5 ? 2 : 1) << seq;
    EXPECT_EQ(state().done.at("customer"), 15u);
}

// The record on disk says every chunk is done, but the service answers with a different package
// id. The counts belong to the old package, so they must be dropped, or the new one would be
// completed without records.
TEST_F(UploadTest, APackageTheServiceAnswersAnewGetsEveryChunk) {
    write("customers.ndjson", lines(450));
    ASSERT_TRUE(upload());
    imports.forget_packages();
    auto again = upload();
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(imports.packages().size(), 2u);
    EXPECT_EQ(received_ids("customer", 1), ids(450));
    EXPECT_EQ(state().package_id, again->packageId);
}

TEST_F(UploadTest, BadFoldersAndFilesGiveTheirTexts) {
    const std::string nothing = "Nie ma takiego katalogu paczki.";
    const std::string no_manifest = "W katalogu nie ma manifest.json: najpierw przygotuj paczke.";
    TempDir other;
    std::ofstream(other.path / "file") << "x";
    std::filesystem::create_directory(other.path / "linked");
    std::filesystem::create_symlink(pkg.path / "manifest.json", other.path / "linked" / "manifest.json");
    std::filesystem::create_directory(other.path / "corrupt");
    std::ofstream(other.path / "corrupt" / "manifest.json") << "{\"mode\":";
    struct Case {
        std::string dir, error;
    } cases[] = {
        {(other.path / "missing").string(), nothing},
        {(other.path / "file").string(), nothing},
        {"", nothing},
        {other.path.string(), no_manifest},
        {(other.path / "linked").string(), no_manifest},  // never read through a planted link
    };
    for (const auto& c : cases) {
        auto r = upload_package(app, c.dir);
        ASSERT_FALSE(r) << c.dir;
        EXPECT_EQ(r.error(), c.error) << c.dir;
    }
    // The message ends with the parser's own detail, so only its start is compared.
    auto corrupt = upload_package(app, (other.path / "corrupt").string());
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().rfind("Nieczytelny manifest: ", 0), 0u);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(other.path / "corrupt" / "upload.json"));

    // The package folder itself is valid here, so the missing pairing is the only reason left to
    // refuse.
    std::filesystem::remove(config.path / "connector.json");
    auto unpaired = upload();
    ASSERT_FALSE(unpaired);
    EXPECT_EQ(unpaired.error(), "Najpierw polacz integrator z lecznica.");
}

// One wrong part discards the whole record: with a count of 1.5 even the well-formed external id e
// is dropped. An unknown key is ignored, and a null package_id means none is known yet.
TEST_F(UploadTest, AResumeRecordThatIsNotExactlyItsShapeStartsOver) {
    for (const std::string& text :
         {std::string(R"({"external_id":"e","done":{"customer":1.5}})"), std::string(R"({"external_id":"e","done":{"customer":-1}})"),
          std::string(R"({"external_id":"e","external_id":"f"})"), std::string(R"({"external_id":"e","done":{"a":1,"a":2}})"),
          std::string(R"({"external_id":"e"} x)"), std::string(R"({"external_id":7})"), std::string("[]")}) {
        auto s = upload_state_from_text(text);
        EXPECT_TRUE(s.external_id.empty() && s.done.empty() && !s.package_id) << text;
    }
    auto s = upload_state_from_text(R"({"other":1,"done":{"visit":3,"animal":0},"external_id":"ab","package_id":null})");
    EXPECT_EQ(s.external_id, "ab");
    EXPECT_EQ(upload_state_to_text(s), "{\n  \"external_id\": \"ab\",\n  \"package_id\": null,\n  \"done\": {\n    \"animal\": 0,\n"
                                       "    \"visit\": 3\n  }\n}");

    // A corrupt record is replaced, and a link planted at its name is replaced, never written through.
    TempDir elsewhere;
    std::ofstream(elsewhere.path / "target") << "keep";
    std::filesystem::create_symlink(elsewhere.path / "target", pkg.path / "upload.json");
    write("customers.ndjson", lines(3));
    ASSERT_TRUE(upload());
    EXPECT_EQ(file_content(elsewhere.path / "target"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(pkg.path / "upload.json"));
    EXPECT_EQ(state().done.at("customer"), 1u);
}

TEST_F(UploadTest, ASecondUploadOfTheSameFolderIsRefusedWhileTheFirstRuns) {
    write("customers.ndjson", lines(3));
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    // Only the first event blocks, which holds the upload in the middle of its work. once_flag
    // cannot be copied, so it sits behind a shared pointer to keep the callback copyable.
    app.on_emit = [&, once = std::make_shared<std::once_flag>()](const std::string&, const auto&) {
        std::call_once(*once, [&] {
            inside.set_value();
            released.wait();
        });
    };
    auto first = std::async(std::launch::async, [&] { return upload(); });
    inside.get_future().wait();
    FakeApp other;
    // A different app and a path spelled with a trailing dot still meet the same refusal, so the
    // guard goes by the folder, not by the app object or the text of the path.
    auto second = upload_package(other, (pkg.path / ".").string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), UPLOAD_BUSY);
    auto exporting = run_extraction_job(other, export_config(pkg.path, {"customers"}));
    ASSERT_FALSE(exporting);
    EXPECT_EQ(exporting.error(), UPLOAD_BUSY);
    // Must come before first.get(), which would otherwise wait forever for the blocked callback.
    release.set_value();
    ASSERT_TRUE(first.get());
    app.on_emit = nullptr;
    EXPECT_TRUE(upload());
}

TEST_F(UploadTest, AReExportIntoTheFolderStartsANewPackage) {
    REQUIRE_TEST_DB();
    ASSERT_TRUE(run_extraction_job(app, export_config(pkg.path, {"customers"})));
    ASSERT_TRUE(upload());
    ASSERT_TRUE(std::filesystem::exists(pkg.path / "upload.json"));
    ASSERT_TRUE(run_extraction_job(app, export_config(pkg.path, {"customers", "animals"})));
    // The export removes the resume record, since its chunk counts describe the old files. The
    // next upload then takes a new external id and so gets a second package.
    EXPECT_FALSE(std::filesystem::exists(pkg.path / "upload.json"));
    auto r = upload();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(imports.packages().size(), 2u);
    const auto all = imports.packages();
    const auto& fresh = all.at(0).id == r->packageId ? all.at(0) : all.at(1);
    for (const auto& [file, entity] : {std::pair{"customers.ndjson", "customer"}, std::pair{"animals.ndjson", "animal"}}) {
        std::vector<nlohmann::json> want;
        for (const auto& line : file_lines(pkg.path / file)) want.push_back(nlohmann::json::parse(line));
        EXPECT_EQ(imports.records(fresh.id, entity), want) << file;
    }
}
