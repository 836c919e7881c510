/*
 * Pins the two queries and the two row mappers behind the lab result export, then runs the whole
 * step against a database. Mapper tests start from one filled row, replace columns by their
 * position in the SELECT list, and compare one JSON value or the read error. A measurement becomes
 * an item with a visit key, DetailGroups collects the items by key, and the result row with that
 * visit id looks its list up. The last test removes the detail table and checks that the step
 * stops cleanly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_clinical/clinical.h"
#include "support/export_helpers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace orlenta {
// Defined beside extract_lab_results, outside any header.
extern const std::string_view LAB_MEASUREMENTS_SQL;
extern const std::string_view LAB_RESULTS_SQL;
// There are three outcomes: a read error, an empty optional for a dropped row, or a DetailRow. A
// DetailRow may still lack a key, so dropped and keyless are separate cases below.
Result<std::optional<DetailRow>> map_lab_measurement(const DbRow& row);
Result<MappedRow> map_lab_result(const DbRow& row, const DetailGroups& measurements);
}  // namespace orlenta

namespace {

// A WIZLABD row with every column filled, in the kinds the database delivers for the query.
DbRow measurement_row() {
    // Positions 0 to 12 follow LAB_MEASUREMENTS_SQL, and the cases address columns by them.
    // Columns 6 and 7 are both filled, so the full row already shows which text wins.
    return row_of({int_v(1001), int_v(12), text_v(" Leukocyty "), text_v("tys./µl"), int_v(18), text_v("18.40"),
                   text_v(" wynik "), text_v("opis długi"), int_v(0), text_v("6.00"), text_v("17.00"),
                   text_v("  Lekko podwyższone  "), text_v("N")});
}

// A WIZLABM row with every column filled.
DbRow result_row() {
    // Positions 0 to 9 follow LAB_RESULTS_SQL. Date and time of collection sit apart in 3 and 4,
    // and the change time in 9 carries a fraction.
    return row_of({int_v(1001), int_v(101), int_v(1),    text_v("2024-03-05"), text_v("14:30:00.0000"),
                   int_v(4),    int_v(2),   text_v("T"), text_v("N"),          text_v("2024-03-05 14:30:00.1230")});
}

}  // namespace

TEST(LabResults, StatementsAreExact) {
    // The test rows are laid out by position, so a column moved in the statement must move in the
    // mapper and in the rows above as well.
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
    // The indicator reference becomes text, while the integer value and the range flag stay
    // numbers. Decimals stay text, which keeps the trailing zero of 18.40.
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
    EXPECT_EQ(detail_view(map_lab_measurement(measurement_row())), full);

    // Each case gives the replaced columns, a JSON pointer and the value expected there; "dropped"
    // means the mapper yields no row. Column 6 wins as soon as it has text after trimming, and
    // column 7 counts only when 6 is null or blank. The deletion flag is compared as a whole word
    // without regard to outer blanks: y deletes, YES does not.
    const std::vector<ValueCase> cases = {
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
    expect_detail_rules(measurement_row(), cases, map_lab_measurement);
}

// Read order decides which error is reported: the visit in column 0, then the flag in 12, then the
// other columns. A row cut to 12 columns therefore fails at position 12, and a deleted row ends
// before its bad column 4 is reached.
TEST(LabResults, MeasurementReadFailures) {
    // An empty expectation: no failure, the row is dropped.
    const std::vector<ReadErrorCase> cases = {
        {"unreadable visit", {{0, text_v("x")}}, 0, opt_i32_error(0)},
        {"unreadable visit beats a deletion", {{0, text_v("x")}, {12, text_v("T")}}, 0, opt_i32_error(0)},
        {"unreadable deletion flag", {{12, bytes_v("x")}}, 0, opt_text_error(12)},
        {"keyless row still fails on a bad column", {{0, null_v()}, {4, text_v("x")}}, 0, opt_i32_error(4)},
        {"first bad column wins", {{3, bytes_v("x")}, {8, text_v("x")}}, 0, opt_text_error(3)},
        {"bad text value does not fall back", {{6, bytes_v("x")}}, 0, opt_text_error(6)},
        {"row too short", {}, 12, opt_text_error(12)},
        {"deleted row: other columns are not read", {{12, text_v("T")}, {4, text_v("x")}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        const DbRow row = with(measurement_row(), c.set, c.short_row);
        auto m = map_lab_measurement(row);
        // With no expected error, the Result must succeed and the optional inside it must be
        // empty. The assertion comes first because the next line dereferences the Result.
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
    // B is added before A to show that a list keeps the order of insertion. Key 10010 starts with
    // 1001, so D would turn up in the result if keys were matched by prefix.
    DetailGroups groups;
    groups.add("1001", json{{"name", "B"}, {"in_range", 1}});
    groups.add("1001", json{{"name", "A"}});
    groups.add("-7", json{{"name", "C"}});
    groups.add("10010", json{{"name", "D"}});

    auto m = map_lab_result(result_row(), groups);
    ASSERT_TRUE(m) << m.error();
    // The list is kept apart from record.data, although record_view shows it under "data" in the
    // comparison below.
    EXPECT_FALSE(m->record.data.contains("measurements"));
    // Columns 3 and 4 join into one stamp: 2024-03-05 and 14:30:00.0000 give 2024-03-05T14:30:00.
    // The change time loses its fraction .1230 and appears twice, with a T in source_changed_at
    // and with a blank in mark.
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
    EXPECT_EQ(record_view(*m), expected);

    // A missing time counts as midnight, but a missing date makes the whole stamp null. Unknown
    // text is treated differently by the two flags: X gives null for customer_informed and false
    // for is_deleted. ABSENT demands that the key is missing, which is not the same as null.
    const std::vector<ValueCase> cases = {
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
    // A fatal assertion inside the helper only returns from the helper, so this wrapper is needed
    // to end the test as well.
    ASSERT_NO_FATAL_FAILURE(
        expect_value_rules(result_row(), cases, [&](const DbRow& row) { return map_lab_result(row, groups); }));

    // The groups are only looked up: the next result of the same visit gets the same list.
    auto again = map_lab_result(result_row(), groups);
    ASSERT_TRUE(again);
    // The first mapping ran before all the cases, so equality also shows that their lookups left
    // group 1001 unchanged.
    EXPECT_EQ(again->record.raw_data, m->record.raw_data);
}

TEST(LabResults, ResultReadFailures) {
    // The id must be present, so null is an error there, unlike in the optional columns. After it
    // come the change time in 9, the data and the deletion flag in 8. A row cut to 9 columns ends
    // at position 8 and already fails on the change time.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"id is read first", {{0, null_v()}, {9, bytes_v("x")}}, 0, i32_error(0)},
        {"change time before the data", {{9, bytes_v("x")}, {1, bytes_v("x")}}, 0, opt_text_error(9)},
        {"data before the deletion flag", {{6, text_v("x")}, {8, bytes_v("x")}}, 0, opt_i32_error(6)},
        {"deletion flag", {{8, bytes_v("x")}}, 0, opt_text_error(8)},
        {"row too short", {}, 9, opt_text_error(9)},
    };
    const DetailGroups none;
    expect_read_errors(result_row(), cases, [&](const DbRow& row) { return map_lab_result(row, none); });
}

TEST(LabResultsExport, GroupingAndMark) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "lab_results");
    ASSERT_TRUE(e.report) << e.report.error();
    // A report can succeed and still list errors of single steps, so both are checked before the
    // counts are read.
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("lab_results"), 4u);
    EXPECT_EQ(e.report->high_water_marks.at("lab_results"), "2024-06-20 17:00:00");

    // A missing line gives a string, which never equals the empty array, so a lost result cannot
    // pass for one without measurements.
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

// Both detail tables of the clinical whole steps: each failure ends its own step before any
// master line, and the run goes on to the next one.
TEST(LabResultsExport, FailingDetailQueriesEndOnlyTheirOwnSteps) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    test::ScratchDb db(dir.path, "clinical-details");
    // Only the detail tables are dropped and the masters stay, so a failing step points to its
    // detail query.
    ASSERT_TRUE(db.create_from_fixture("DROP TABLE WIZLABD;\nDROP TABLE TREATCARD_DTL;")) << db.log();

    test::FakeApp app;
    auto cfg = test::export_config(dir.path / "out", {"lab_results", "treatment_cards"});
    cfg.conn = test::test_db().conn(db.path);
    auto report = run_extraction_job(app, cfg);
    // The run itself succeeds; each failed step adds one entry to errors, in the order the
    // entities were configured.
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->errors.size(), 2u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(report->errors[0].rfind("lab_results: sql error -204: ", 0), 0u) << report->errors[0];
    EXPECT_NE(report->errors[0].find("WIZLABD"), std::string::npos) << report->errors[0];
    EXPECT_EQ(report->errors[1].rfind("treatment_cards: sql error -204: ", 0), 0u) << report->errors[1];
    EXPECT_NE(report->errors[1].find("TREATCARD_DTL"), std::string::npos) << report->errors[1];
    // The masters were never read: the files are there but empty.
    for (const char* stem : {"lab_results", "treatment_cards"}) {
        const auto file = dir.path / "out" / (std::string(stem) + ".ndjson");
        EXPECT_TRUE(std::filesystem::exists(file)) << stem;
        EXPECT_TRUE(test::file_lines(file).empty()) << stem;
        // After a failed step the key has to be missing, not present with a zero.
        EXPECT_FALSE(report->counts.contains(stem)) << stem;
        EXPECT_FALSE(report->high_water_marks.contains(stem)) << stem;
    }
}
