#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "extract_clinical/clinical.h"
#include "support/export_helpers.h"

using namespace orlenta;
using nlohmann::json;

namespace orlenta {
// Defined beside extract_lab_results, outside any header.
extern const std::string_view LAB_MEASUREMENTS_SQL;
extern const std::string_view LAB_RESULTS_SQL;
Result<std::optional<DetailRow>> map_lab_measurement(const DbRow& row);
Result<MappedRow> map_lab_result(const DbRow& row, const DetailGroups& measurements);
}  // namespace orlenta

namespace {

DbValue null_v() { return DbValue{}; }
DbValue text_v(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Text;
    v.text = std::move(s);
    return v;
}
DbValue int_v(std::int64_t i) {
    DbValue v;
    v.kind = DbValue::Kind::Int;
    v.i = i;
    return v;
}
DbValue bytes_v(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Bytes;
    v.text = std::move(s);
    return v;
}

using Changes = std::vector<std::pair<std::size_t, DbValue>>;

DbRow with(DbRow row, const Changes& changes, std::size_t keep = 0) {
    for (const auto& [col, v] : changes) row.values[col] = v;
    if (keep) row.values.resize(keep);
    return row;
}

// A WIZLABD row with every column filled, in the kinds the database delivers for the query.
DbRow measurement_row() {
    DbRow row;
    row.values = {int_v(1001), int_v(12),       text_v(" Leukocyty "), text_v("tys./µl"), int_v(18),
                  text_v("18.40"), text_v(" wynik "), text_v("opis długi"), int_v(0),        text_v("6.00"),
                  text_v("17.00"), text_v("  Lekko podwyższone  "), text_v("N")};
    return row;
}

// A WIZLABM row with every column filled.
DbRow result_row() {
    DbRow row;
    row.values = {int_v(1001), int_v(101),        int_v(1), text_v("2024-03-05"), text_v("14:30:00.0000"),
                  int_v(4),    int_v(2),          text_v("T"), text_v("N"),      text_v("2024-03-05 14:30:00.1230")};
    return row;
}

// What the measurement mapper made of a row: "dropped", or the key (null for none) and the item.
json measurement_view(const DbRow& row) {
    auto m = map_lab_measurement(row);
    if (!m) return {{"error", m.error()}};
    if (!*m) return "dropped";
    return {{"key", (*m)->key ? json(*(*m)->key) : json(nullptr)}, {"item", (*m)->item}};
}

// The mapped row as one JSON object, the finished members merged into `data`; a key that the
// record leaves out is missing here too.
json result_view(const MappedRow& m) {
    json v = {{"entity", m.record.entity},
              {"source_id", m.record.source_id},
              {"is_deleted", m.record.is_deleted},
              {"data", m.record.data}};
    for (const auto& [key, text] : m.record.raw_data) v["data"][key] = json::parse(text);
    if (m.record.source_changed_at) v["source_changed_at"] = *m.record.source_changed_at;
    if (m.mark_candidate) v["mark"] = *m.mark_candidate;
    return v;
}

const json ABSENT = "<absent>";

// A database of its own on the test server: the fixture's tables and rows, then a change.
struct ScratchDb {
    std::string path;
    std::filesystem::path work;

    ScratchDb(const std::filesystem::path& dir, const std::string& name) : work(dir) {
        path = std::string(std::getenv("ORLENTA_TEST_FB_DATA")) + "/" + name + "-" + std::to_string(::getpid()) + ".fdb";
    }
    ~ScratchDb() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    bool build(const std::string& change) {
        const auto& db = test::test_db();
        const std::filesystem::path fixture = std::filesystem::path(ORLENTA_TEST_SOURCE_DIR) / "support" / "fixture";
        std::ofstream(work / "script.sql", std::ios::binary)
            << "CREATE DATABASE 'localhost/" << db.port << ":" << path << "' USER 'SYSDBA' PASSWORD '" << db.password
            << "' DEFAULT CHARACTER SET WIN1250;\n"
            << "INPUT '" << (fixture / "schema.sql").string() << "';\n"
            << "INPUT '" << (fixture / "data.sql").string() << "';\n"
            << change << "\nCOMMIT;\n";
        const std::string cmd = "FIREBIRD='" + std::string(std::getenv("ORLENTA_TEST_FB_ROOT")) +
                                "' isql-fb -q -b -ch UTF8 -i '" + (work / "script.sql").string() + "' >'" +
                                (work / "isql.log").string() + "' 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    std::string log() const {
        std::ifstream in(work / "isql.log");
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

}  // namespace

TEST(LabResults, StatementsAreExact) {
    EXPECT_EQ(LAB_MEASUREMENTS_SQL,
              "SELECT WIZ_ID, WSKAZNIK_ID, INDEX_NAME, JM, I_VALUE, CAST(D_VALUE AS VARCHAR(30)), T_VALUE, B_VALUE, "
              "IN_RANGE, CAST(MIN_VAL AS VARCHAR(30)), CAST(MAX_VAL AS VARCHAR(30)), OPIS, IS_DELETED FROM WIZLABD");
    EXPECT_EQ(LAB_MEASUREMENTS_SQL.size(), 200u);
    EXPECT_EQ(LAB_RESULTS_SQL,
              "SELECT WIZ_ID, ANI_ID, CUST_ID, CAST(DATA AS VARCHAR(30)), CAST(GODZ AS VARCHAR(30)), DOCTOR_ID, "
              "STATUS, CUST_INFORMED, IS_DELETED, CAST(TIME_CHG AS VARCHAR(30)) FROM WIZLABM");
    EXPECT_EQ(LAB_RESULTS_SQL.size(), 174u);
}

TEST(LabResults, MeasurementRules) {
    const json full = {{"key", "1001"},
                       {"item",
                        {{"indicator_ref", "12"},
                         {"name", "Leukocyty"},
                         {"unit", "tys./µl"},
                         {"value_int", 18},
                         {"value_num", "18.40"},
                         {"value_text", "wynik"},
                         {"in_range", 0},
                         {"min", "6.00"},
                         {"max", "17.00"},
                         {"note", "Lekko podwyższone"}}}};
    EXPECT_EQ(measurement_view(measurement_row()), full);

    struct Case {
        const char* name;
        Changes set;
        const char* pointer;  // into the view; "" for the whole view
        json expected;
    };
    const std::vector<Case> cases = {
        {"text value wins over the long text, even an unreadable one", {{7, bytes_v("x")}}, "/item/value_text", "wynik"},
        {"blank text value falls back to the long text", {{6, text_v("  ")}, {7, text_v("\n Obraz prawidłowy.\n")}},
         "/item/value_text", "Obraz prawidłowy."},
        {"null text value falls back to the long text", {{6, null_v()}}, "/item/value_text", "opis długi"},
        {"both empty", {{6, null_v()}, {7, text_v(" ")}}, "/item/value_text", nullptr},
        {"unreadable long text gives null and no failure", {{6, null_v()}, {7, bytes_v("x")}}, "/item/value_text",
         nullptr},
        {"no integer value", {{4, null_v()}}, "/item/value_int", nullptr},
        {"in range stays a number", {{8, int_v(1)}}, "/item/in_range", 1},
        {"decimal stays text", {{5, text_v(" 12.50 ")}}, "/item/value_num", "12.50"},
        {"blank limit is null", {{9, text_v("   ")}}, "/item/min", nullptr},
        {"negative visit key", {{0, int_v(-7)}}, "/key", "-7"},
        {"no visit: no key, item still built", {{0, null_v()}}, "/item/name", "Leukocyty"},
        {"no visit: no key", {{0, null_v()}}, "/key", nullptr},
        {"deleted TAK", {{12, text_v("TAK")}}, "", "dropped"},
        {"deleted t with blanks", {{12, text_v(" t ")}}, "", "dropped"},
        {"deleted y", {{12, text_v("y")}}, "", "dropped"},
        {"deleted 1", {{12, text_v("1")}}, "", "dropped"},
        {"deleted and keyless", {{0, null_v()}, {12, text_v("T")}}, "", "dropped"},
        {"nie is kept", {{12, text_v("nie")}}, "/key", "1001"},
        {"null flag is kept", {{12, null_v()}}, "/key", "1001"},
        {"blank flag is kept", {{12, text_v("  ")}}, "/key", "1001"},
        {"other text is kept", {{12, text_v("YES")}}, "/key", "1001"},
    };
    for (const auto& c : cases) {
        const json v = measurement_view(with(measurement_row(), c.set));
        const json::json_pointer p(c.pointer);
        EXPECT_EQ(v.contains(p) ? v.at(p) : ABSENT, c.expected) << c.name << ": " << v.dump();
    }
}

TEST(LabResults, MeasurementReadFailures) {
    struct Case {
        const char* name;
        Changes set;
        std::size_t keep;
        std::function<std::string(const DbRow&)> expected;  // empty: no failure, the row is dropped
    };
    const std::vector<Case> cases = {
        {"unreadable visit", {{0, text_v("x")}}, 0, [](const DbRow& r) { return r.opt_i32(0).error().text(); }},
        {"unreadable visit beats a deletion", {{0, text_v("x")}, {12, text_v("T")}}, 0,
         [](const DbRow& r) { return r.opt_i32(0).error().text(); }},
        {"unreadable deletion flag", {{12, bytes_v("x")}}, 0, [](const DbRow& r) { return r.opt_text(12).error().text(); }},
        {"keyless row still fails on a bad column", {{0, null_v()}, {4, text_v("x")}}, 0,
         [](const DbRow& r) { return r.opt_i32(4).error().text(); }},
        {"first bad column wins", {{3, bytes_v("x")}, {8, text_v("x")}}, 0,
         [](const DbRow& r) { return r.opt_text(3).error().text(); }},
        {"bad text value does not fall back", {{6, bytes_v("x")}}, 0, [](const DbRow& r) { return r.opt_text(6).error().text(); }},
        {"row too short", {}, 12, [](const DbRow& r) { return r.opt_text(12).error().text(); }},
        {"deleted row: other columns are not read", {{12, text_v("T")}, {4, text_v("x")}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        const DbRow row = with(measurement_row(), c.set, c.keep);
        auto m = map_lab_measurement(row);
        if (!c.expected) {
            ASSERT_TRUE(m) << c.name << ": " << m.error();
            EXPECT_FALSE(*m) << c.name;
            continue;
        }
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.expected(row)) << c.name;
    }
}

TEST(LabResults, ResultRules) {
    DetailGroups groups;
    groups.add("1001", json{{"name", "B"}, {"in_range", 1}});
    groups.add("1001", json{{"name", "A"}});
    groups.add("-7", json{{"name", "C"}});
    groups.add("10010", json{{"name", "D"}});

    auto m = map_lab_result(result_row(), groups);
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->record.data.contains("measurements"));
    const json expected = {
        {"entity", "lab_result"},
        {"source_id", "1001"},
        {"source_changed_at", "2024-03-05T14:30:00"},
        {"mark", "2024-03-05 14:30:00"},
        {"is_deleted", false},
        {"data",
         {{"visit_ref", "1001"},
          {"animal_ref", "101"},
          {"customer_ref", "1"},
          {"collected_at", "2024-03-05T14:30:00"},
          {"doctor_ref", "4"},
          {"status", 2},
          {"customer_informed", true},
          {"measurements", json::array({{{"in_range", 1}, {"name", "B"}}, {{"name", "A"}}})}}},
    };
    EXPECT_EQ(result_view(*m), expected);

    struct Case {
        const char* name;
        Changes set;
        const char* pointer;
        json expected;  // ABSENT: the key is left out
    };
    const std::vector<Case> cases = {
        {"no time is midnight", {{4, null_v()}}, "/data/collected_at", "2024-03-05T00:00:00"},
        {"blank time is midnight", {{4, text_v(" ")}}, "/data/collected_at", "2024-03-05T00:00:00"},
        {"no date is null", {{3, null_v()}}, "/data/collected_at", nullptr},
        {"informed N", {{7, text_v("N")}}, "/data/customer_informed", false},
        {"informed null", {{7, null_v()}}, "/data/customer_informed", nullptr},
        {"informed X", {{7, text_v("X")}}, "/data/customer_informed", nullptr},
        {"no doctor", {{5, null_v()}}, "/data/doctor_ref", nullptr},
        {"no status", {{6, null_v()}}, "/data/status", nullptr},
        {"blank animal", {{1, text_v("  ")}}, "/data/animal_ref", nullptr},
        {"deleted T", {{8, text_v("T")}}, "/is_deleted", true},
        {"deleted result keeps its measurements", {{8, text_v(" tak ")}}, "/data/measurements/1/name", "A"},
        {"deleted null", {{8, null_v()}}, "/is_deleted", false},
        {"deleted other text", {{8, text_v("X")}}, "/is_deleted", false},
        {"no change time: no source_changed_at", {{9, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{9, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{9, text_v("  ")}}, "/mark", ABSENT},
        {"result without measurements", {{0, int_v(1002)}}, "/data/measurements", json::array()},
        {"negative id finds its group", {{0, int_v(-7)}}, "/data/measurements/0/name", "C"},
        {"negative id as text", {{0, int_v(-7)}}, "/data/visit_ref", "-7"},
    };
    for (const auto& c : cases) {
        auto r = map_lab_result(with(result_row(), c.set), groups);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        const json v = result_view(*r);
        const json::json_pointer p(c.pointer);
        EXPECT_EQ(v.contains(p) ? v.at(p) : ABSENT, c.expected) << c.name;
    }

    // The groups are only looked up: the next result of the same visit gets the same list.
    auto again = map_lab_result(result_row(), groups);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->record.raw_data, m->record.raw_data);
}

TEST(LabResults, ResultReadFailures) {
    struct Case {
        const char* name;
        Changes set;
        std::size_t keep;
        std::function<std::string(const DbRow&)> expected;
    };
    const std::vector<Case> cases = {
        {"null id", {{0, null_v()}}, 0, [](const DbRow& r) { return r.i32(0).error().text(); }},
        {"id is read first", {{0, null_v()}, {9, bytes_v("x")}}, 0, [](const DbRow& r) { return r.i32(0).error().text(); }},
        {"change time before the data", {{9, bytes_v("x")}, {1, bytes_v("x")}}, 0,
         [](const DbRow& r) { return r.opt_text(9).error().text(); }},
        {"data before the deletion flag", {{6, text_v("x")}, {8, bytes_v("x")}}, 0,
         [](const DbRow& r) { return r.opt_i32(6).error().text(); }},
        {"deletion flag", {{8, bytes_v("x")}}, 0, [](const DbRow& r) { return r.opt_text(8).error().text(); }},
        {"row too short", {}, 9, [](const DbRow& r) { return r.opt_text(9).error().text(); }},
    };
    const DetailGroups none;
    for (const auto& c : cases) {
        const DbRow row = with(result_row(), c.set, c.keep);
        auto m = map_lab_result(row, none);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.expected(row)) << c.name;
    }
}

TEST(LabResultsExport, GoldenLine) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "lab_results");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    auto line = test::line_with_source_id(e.lines, "1001");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, test::golden("lab_results.ndjson"));
}

TEST(LabResultsExport, GroupingAndMark) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "lab_results");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("lab_results"), 4u);
    EXPECT_EQ(e.report->high_water_marks.at("lab_results"), "2024-06-20 17:00:00");

    auto measurements = [&](const std::string& id) {
        auto line = test::line_with_source_id(e.lines, id);
        return line ? json::parse(*line)["data"]["measurements"] : json("<no line>");
    };
    // A deleted result is written with its measurements; the blank-padded text value is trimmed.
    EXPECT_EQ(json::parse(*test::line_with_source_id(e.lines, "1005"))["is_deleted"], true);
    ASSERT_EQ(measurements("1005").size(), 1u);
    EXPECT_EQ(measurements("1005")[0]["value_text"], "ujemny");
    EXPECT_EQ(measurements("1002"), json::array());
    EXPECT_EQ(measurements("1006"), json::array());
    // Deleted, keyless and orphaned measurements reach no line.
    for (const auto& l : e.lines)
        for (const char* text : {"Wynik anulowany", "Pomiar bez wizyty", "wizyta nieistniejąca"})
            EXPECT_EQ(l.find(text), std::string::npos) << text;
}

TEST(LabResultsExport, IncrementalRunsFilterResultsButNotMeasurements) {
    REQUIRE_TEST_DB();
    struct Case {
        const char* name;
        std::string mode;
        std::optional<std::map<std::string, std::string>> high_water;
        std::vector<std::string> ids;
        std::optional<std::string> mark;
    };
    const std::vector<Case> cases = {
        {"changed after the mark", "incremental", std::map<std::string, std::string>{{"lab_results", "2024-06-10 12:59:59"}},
         {"1005", "1006"}, "2024-06-20 17:00:00"},
        // The mark lies within the second of 1005's change but before it.
        {"fraction after the mark", "incremental", std::map<std::string, std::string>{{"lab_results", "2024-01-11 08:00:00"}},
         {"1001", "1005", "1006"}, "2024-06-20 17:00:00"},
        {"nothing changed", "incremental", std::map<std::string, std::string>{{"lab_results", "2099-01-01 00:00:00"}}, {},
         std::nullopt},
        {"no entry for the entity", "incremental", std::map<std::string, std::string>{{"visits", "2099-01-01 00:00:00"}},
         {"1001", "1005", "1006", "1002"}, "2024-06-20 17:00:00"},
        {"full run ignores marks", "full", std::map<std::string, std::string>{{"lab_results", "2099-01-01 00:00:00"}},
         {"1001", "1005", "1006", "1002"}, "2024-06-20 17:00:00"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::FakeApp app;
        auto cfg = test::export_config(dir.path, {"lab_results"}, c.mode);
        cfg.high_water = c.high_water;
        auto report = run_extraction_job(app, cfg);
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        ASSERT_TRUE(report->errors.empty()) << c.name << ": " << report->errors.front();
        const auto lines = test::file_lines(dir.path / "lab_results.ndjson");
        std::vector<std::string> ids;
        for (const auto& l : lines) ids.push_back(json::parse(l)["source_id"]);
        std::sort(ids.begin(), ids.end());
        auto want = c.ids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids, want) << c.name;
        EXPECT_EQ(report->counts.at("lab_results"), want.size()) << c.name;
        EXPECT_EQ(report->high_water_marks.at("lab_results"), c.mark) << c.name;
        // A written result carries all its measurements, changed or not.
        if (auto l = test::line_with_source_id(lines, "1001"))
            EXPECT_EQ(json::parse(*l)["data"]["measurements"].size(), 3u) << c.name;
    }
}

// Both detail tables of the clinical whole steps: each failure ends its own step before any
// master line, and the run goes on to the next one.
TEST(LabResultsExport, FailingDetailQueriesEndOnlyTheirOwnSteps) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    ScratchDb db(dir.path, "clinical-details");
    ASSERT_TRUE(db.build("DROP TABLE WIZLABD;\nDROP TABLE TREATCARD_DTL;")) << db.log();

    test::FakeApp app;
    auto cfg = test::export_config(dir.path / "out", {"lab_results", "treatment_cards"});
    cfg.conn = test::test_db().conn(db.path);
    auto report = run_extraction_job(app, cfg);
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->errors.size(), 2u);
    EXPECT_EQ(report->errors[0].rfind("lab_results: sql error -204: ", 0), 0u) << report->errors[0];
    EXPECT_NE(report->errors[0].find("WIZLABD"), std::string::npos) << report->errors[0];
    EXPECT_EQ(report->errors[1].rfind("treatment_cards: sql error -204: ", 0), 0u) << report->errors[1];
    EXPECT_NE(report->errors[1].find("TREATCARD_DTL"), std::string::npos) << report->errors[1];
    // The masters were never read: the files are there but empty.
    for (const char* stem : {"lab_results", "treatment_cards"}) {
        const auto file = dir.path / "out" / (std::string(stem) + ".ndjson");
        EXPECT_TRUE(std::filesystem::exists(file)) << stem;
        EXPECT_TRUE(test::file_lines(file).empty()) << stem;
        EXPECT_FALSE(report->counts.contains(stem)) << stem;
        EXPECT_FALSE(report->high_water_marks.contains(stem)) << stem;
    }
}
