/*
 * Checks the hospitalization query and how map_hospitalization turns a row of it into a flat
 * record, with no nested objects. The tests replace cells of a filled row, or start from a row of
 * nulls, and compare the record, one value or the first read error. Cells are addressed by index,
 * so the query, the row and the cases must share one column order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_clinical/clinical.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// A stay row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    // There are 18 cells, in the order of the select list. None of them is a deletion flag, so the
    // records in these tests come out with is_deleted false.
    return row_of({
        int_v(3001), int_v(103), int_v(2), text_v("BOKS-2"), text_v("2024-05-16 22:30:00.0000"),          // 0-4
        text_v("2024-05-17 01:15:00.0000"), text_v("N"), text_v("opis"), int_v(7), text_v("kolka"),       // 5-9
        text_v("45.50"), text_v("136.50"), text_v("T"), text_v("2024-05-16"), int_v(2),                   // 10-14
        text_v("notatki"), int_v(1), text_v("2024-05-17 09:41:07.1250"),                                  // 15-17
    });
}

}  // namespace

// Start, end and operation dates, both costs and the change time are cast to text; the mapper
// depends on that, as it reads those columns as text.
TEST(HospitalizationMapper, QueryIsTheExactStatement) {
    EXPECT_EQ(HOSPITALIZATIONS_SQL,
              "SELECT HOTEL_ID, ANI_ID, CUST_ID, MSC_ID, CAST(DATE_OD AS VARCHAR(30)), CAST(DATE_DO AS VARCHAR(30)), "
              "IS_ACTIVE, OPIS, DOCTOR_ID, CHOROBA, CAST(DAILY_COST AS VARCHAR(30)), CAST(TOTAL_COST AS VARCHAR(30)), "
              "IS_OPER, CAST(OPER_DATE AS VARCHAR(30)), EXIT_REASON, EXIT_NOTES, STAY_TYPE, "
              "CAST(TIME_CHG AS VARCHAR(30)) FROM SZPITAL");
    EXPECT_EQ(HOSPITALIZATIONS_SQL.size(), 324u);
}

// Dates follow two rules here. The stay's own dates pass through as text, with the blank and the
// fraction kept: "2024-05-16 22:30:00.0000" comes out unchanged. The change time is cut to the
// second, 09:41:07.1250 giving 09:41:07, with a T in source_changed_at and a blank in mark.
// exit_reason and stay_type stay numbers, while the integer ids become text.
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
    EXPECT_EQ(record_view(*m), expected);
}

// Both flags have three outcomes: true, false, or null when the cell is null, empty or not a known
// word. So "X" for is_active and "YES" for is_operation give null and are not taken as false.
TEST(HospitalizationMapper, ValueRulesPerColumn) {
    // Negative integers are kept as they are: -1 stays a number in exit_reason, while the doctor
    // id -2 becomes the text "-2". Costs are trimmed but never turned into numbers, so " 80.00 "
    // gives "80.00" with both decimals.
    const std::vector<ValueCase> cases = {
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
    expect_value_rules(full_row(), cases, map_hospitalization);
}

TEST(HospitalizationMapper, RowOfNullsKeepsEveryKey) {
    // 18 matches the number of selected columns, and the id is the one cell that must not be null.
    const DbRow row = null_row(18, {{0, int_v(3004)}});
    auto m = map_hospitalization(row);
    ASSERT_TRUE(m) << m.error();
    json data = json::object();
    // The names of all 16 data keys; a key added to the mapper has to be added here too, or the
    // comparison fails.
    for (const char* k : {"animal_ref", "customer_ref", "place_ref", "start_date", "end_date", "is_active",
                          "description", "doctor_ref", "disease", "daily_cost", "total_cost", "is_operation",
                          "operation_date", "exit_reason", "exit_notes", "stay_type"})
        data[k] = nullptr;
    // The expected record has no source_changed_at and no mark, because the change time is null.
    EXPECT_EQ(record_view(*m),
              json({{"entity", "hospitalization"}, {"source_id", "3004"}, {"is_deleted", false}, {"data", data}}));
}

// Fixes the order of reads: change time (17) first, then the data columns, then the id. With bytes
// in 1 and 17 the error is that of 17; with bad cells in 9 and 14 it is that of 9; and a bad stay
// type in 16 is reported before a null id.
TEST(HospitalizationMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // A float is refused even when it is whole: 1.0 in the stay type is an error, not 1.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"text in an integer column", {{8, text_v("7")}}, 0, opt_i32_error(8)},
        {"float stay type", {{16, float_v(1.0)}}, 0, opt_i32_error(16)},
        {"binary in a text column", {{15, bytes_v("x")}}, 0, opt_text_error(15)},
        {"row too short", {}, 17, opt_text_error(17)},
        {"change time is read before the data", {{1, bytes_v("x")}, {17, bytes_v("y")}}, 0, opt_text_error(17)},
        {"data columns in key order", {{9, bytes_v("x")}, {14, text_v("2")}}, 0, opt_text_error(9)},
        {"data columns are read before the id", {{0, null_v()}, {16, text_v("x")}}, 0, opt_i32_error(16)},
    };
    expect_read_errors(full_row(), cases, map_hospitalization);
}
