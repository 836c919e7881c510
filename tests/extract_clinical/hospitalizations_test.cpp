#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "extract_clinical/clinical.h"
#include "support/export_helpers.h"

using namespace orlenta;
using nlohmann::json;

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
DbValue float_v(double f) {
    DbValue v;
    v.kind = DbValue::Kind::Float;
    v.f = f;
    return v;
}
DbValue bytes_v(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Bytes;
    v.text = std::move(s);
    return v;
}

// A stay row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    DbRow row;
    row.values = {
        int_v(3001), int_v(103), int_v(2), text_v("BOKS-2"), text_v("2024-05-16 22:30:00.0000"),          // 0-4
        text_v("2024-05-17 01:15:00.0000"), text_v("N"), text_v("opis"), int_v(7), text_v("kolka"),       // 5-9
        text_v("45.50"), text_v("136.50"), text_v("T"), text_v("2024-05-16"), int_v(2),                   // 10-14
        text_v("notatki"), int_v(1), text_v("2024-05-17 09:41:07.1250"),                                  // 15-17
    };
    return row;
}

json view(const MappedRow& m) {
    json v = {{"entity", m.record.entity},
              {"source_id", m.record.source_id},
              {"is_deleted", m.record.is_deleted},
              {"data", m.record.data}};
    if (m.record.source_changed_at) v["source_changed_at"] = *m.record.source_changed_at;
    if (m.mark_candidate) v["mark"] = *m.mark_candidate;
    return v;
}

const json ABSENT = "<absent>";

}  // namespace

TEST(HospitalizationMapper, QueryIsTheExactStatement) {
    EXPECT_EQ(HOSPITALIZATIONS_SQL,
              "SELECT HOTEL_ID, ANI_ID, CUST_ID, MSC_ID, CAST(DATE_OD AS VARCHAR(30)), CAST(DATE_DO AS VARCHAR(30)), "
              "IS_ACTIVE, OPIS, DOCTOR_ID, CHOROBA, CAST(DAILY_COST AS VARCHAR(30)), CAST(TOTAL_COST AS VARCHAR(30)), "
              "IS_OPER, CAST(OPER_DATE AS VARCHAR(30)), EXIT_REASON, EXIT_NOTES, STAY_TYPE, "
              "CAST(TIME_CHG AS VARCHAR(30)) FROM SZPITAL");
    EXPECT_EQ(HOSPITALIZATIONS_SQL.size(), 324u);
}

TEST(HospitalizationMapper, FullRowGivesEveryKey) {
    auto m = map_hospitalization(full_row());
    ASSERT_TRUE(m) << m.error();
    const json expected = {
        {"entity", "hospitalization"},
        {"source_id", "3001"},
        {"source_changed_at", "2024-05-17T09:41:07"},
        {"mark", "2024-05-17 09:41:07"},
        {"is_deleted", false},
        {"data",
         {{"animal_ref", "103"},
          {"customer_ref", "2"},
          {"place_ref", "BOKS-2"},
          {"start_date", "2024-05-16 22:30:00.0000"},
          {"end_date", "2024-05-17 01:15:00.0000"},
          {"is_active", false},
          {"description", "opis"},
          {"doctor_ref", "7"},
          {"disease", "kolka"},
          {"daily_cost", "45.50"},
          {"total_cost", "136.50"},
          {"is_operation", true},
          {"operation_date", "2024-05-16"},
          {"exit_reason", 2},
          {"exit_notes", "notatki"},
          {"stay_type", 1}}},
    };
    EXPECT_EQ(view(*m), expected);
}

TEST(HospitalizationMapper, ValueRulesPerColumn) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, DbValue>> set;
        const char* pointer;
        json expected;  // ABSENT: the key is left out
    };
    const std::vector<Case> cases = {
        {"animal from a text column, trimmed", {{1, text_v(" A-9 ")}}, "/data/animal_ref", "A-9"},
        {"customer null", {{2, null_v()}}, "/data/customer_ref", nullptr},
        {"place trimmed", {{3, text_v(" K-01 ")}}, "/data/place_ref", "K-01"},
        {"place blank", {{3, text_v("   ")}}, "/data/place_ref", nullptr},
        {"start date only trimmed, fraction kept", {{4, text_v("  2024-03-05 10:00:00.0000 ")}}, "/data/start_date",
         "2024-03-05 10:00:00.0000"},
        {"end date null", {{5, null_v()}}, "/data/end_date", nullptr},
        {"active tak", {{6, text_v("tak")}}, "/data/is_active", true},
        {"active T", {{6, text_v("T")}}, "/data/is_active", true},
        {"active 1", {{6, text_v("1")}}, "/data/is_active", true},
        {"active NIE", {{6, text_v("NIE")}}, "/data/is_active", false},
        {"active 0", {{6, text_v("0")}}, "/data/is_active", false},
        {"active null is null", {{6, null_v()}}, "/data/is_active", nullptr},
        {"active empty is null", {{6, text_v("")}}, "/data/is_active", nullptr},
        {"active unknown text is null", {{6, text_v("X")}}, "/data/is_active", nullptr},
        {"description trimmed, line breaks inside kept", {{7, text_v("  a\nb  ")}}, "/data/description", "a\nb"},
        {"doctor null", {{8, null_v()}}, "/data/doctor_ref", nullptr},
        {"negative doctor id as text", {{8, int_v(-2)}}, "/data/doctor_ref", "-2"},
        {"disease blank", {{9, text_v("\t")}}, "/data/disease", nullptr},
        {"daily cost stays text", {{10, text_v(" 80.00 ")}}, "/data/daily_cost", "80.00"},
        {"total cost null", {{11, null_v()}}, "/data/total_cost", nullptr},
        {"operation n", {{12, text_v(" n ")}}, "/data/is_operation", false},
        {"operation unknown is null", {{12, text_v("YES")}}, "/data/is_operation", nullptr},
        {"operation date null", {{13, null_v()}}, "/data/operation_date", nullptr},
        {"exit reason null", {{14, null_v()}}, "/data/exit_reason", nullptr},
        {"exit reason negative stays a number", {{14, int_v(-1)}}, "/data/exit_reason", -1},
        {"exit notes blank", {{15, text_v(" ")}}, "/data/exit_notes", nullptr},
        {"stay type null", {{16, null_v()}}, "/data/stay_type", nullptr},
        {"no change time: no source_changed_at", {{17, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{17, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{17, text_v(" ")}}, "/mark", ABSENT},
        {"change time fraction cut", {{17, text_v("2024-06-12 18:00:00.5000")}}, "/source_changed_at",
         "2024-06-12T18:00:00"},
        {"negative id", {{0, int_v(-4)}}, "/source_id", "-4"},
    };
    for (const auto& c : cases) {
        DbRow row = full_row();
        for (const auto& [col, v] : c.set) row.values[col] = v;
        auto m = map_hospitalization(row);
        ASSERT_TRUE(m) << c.name << ": " << m.error();
        const json v = view(*m);
        const json::json_pointer p(c.pointer);
        EXPECT_EQ(v.contains(p) ? v.at(p) : ABSENT, c.expected) << c.name;
    }
}

TEST(HospitalizationMapper, RowOfNullsKeepsEveryKey) {
    DbRow row;
    row.values.assign(18, null_v());
    row.values[0] = int_v(3004);
    auto m = map_hospitalization(row);
    ASSERT_TRUE(m) << m.error();
    json data = json::object();
    for (const char* k : {"animal_ref", "customer_ref", "place_ref", "start_date", "end_date", "is_active",
                          "description", "doctor_ref", "disease", "daily_cost", "total_cost", "is_operation",
                          "operation_date", "exit_reason", "exit_notes", "stay_type"})
        data[k] = nullptr;
    EXPECT_EQ(view(*m), json({{"entity", "hospitalization"}, {"source_id", "3004"}, {"is_deleted", false}, {"data", data}}));
}

TEST(HospitalizationMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, DbValue>> set;
        std::size_t short_row = 0;  // when set, the row keeps only this many columns
        std::function<std::string(const DbRow&)> expected;
    };
    const std::vector<Case> cases = {
        {"null id", {{0, null_v()}}, 0, [](const DbRow& r) { return r.i32(0).error().text(); }},
        {"text in an integer column", {{8, text_v("7")}}, 0, [](const DbRow& r) { return r.opt_i32(8).error().text(); }},
        {"float stay type", {{16, float_v(1.0)}}, 0, [](const DbRow& r) { return r.opt_i32(16).error().text(); }},
        {"binary in a text column", {{15, bytes_v("x")}}, 0, [](const DbRow& r) { return r.opt_text(15).error().text(); }},
        {"row too short", {}, 17, [](const DbRow& r) { return r.opt_text(17).error().text(); }},
        {"change time is read before the data", {{1, bytes_v("x")}, {17, bytes_v("y")}}, 0,
         [](const DbRow& r) { return r.opt_text(17).error().text(); }},
        {"data columns in key order", {{9, bytes_v("x")}, {14, text_v("2")}}, 0,
         [](const DbRow& r) { return r.opt_text(9).error().text(); }},
        {"data columns are read before the id", {{0, null_v()}, {16, text_v("x")}}, 0,
         [](const DbRow& r) { return r.opt_i32(16).error().text(); }},
    };
    for (const auto& c : cases) {
        DbRow row = full_row();
        for (const auto& [col, v] : c.set) row.values[col] = v;
        if (c.short_row) row.values.resize(c.short_row);
        auto m = map_hospitalization(row);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.expected(row)) << c.name;
    }
}

TEST(HospitalizationExport, GoldenLineAndMark) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "hospitalizations");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    auto line = test::line_with_source_id(e.lines, "3001");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, test::golden("hospitalizations.ndjson"));
    EXPECT_EQ(e.report->counts.at("hospitalizations"), e.lines.size());
    EXPECT_EQ(e.report->high_water_marks.at("hospitalizations"), "2024-06-12 18:00:00");
}

TEST(HospitalizationExport, IncrementalRunReadsRowsChangedAfterTheMark) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    test::FakeApp app;
    ExtractConfig cfg = test::export_config(dir.path, {"hospitalizations"}, "incremental");
    cfg.high_water = std::map<std::string, std::string>{{"hospitalizations", "2024-05-17 09:41:07"}};
    auto report = run_extraction_job(app, cfg);
    ASSERT_TRUE(report) << report.error();
    ASSERT_TRUE(report->errors.empty()) << report->errors.front();
    std::vector<std::string> ids;
    for (const auto& l : test::file_lines(dir.path / "hospitalizations.ndjson"))
        ids.push_back(json::parse(l)["source_id"]);
    std::sort(ids.begin(), ids.end());
    // 3001 changed within the mark's second, after it: read again. 3003 is older, 3004 has no change time.
    EXPECT_EQ(ids, (std::vector<std::string>{"3001", "3002"}));
    EXPECT_EQ(report->high_water_marks.at("hospitalizations"), "2024-06-12 18:00:00");
}
