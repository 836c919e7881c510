/*
 * Checks the exams query and how map_exam turns a row of it into a record with nested vitals,
 * systems and prognosis objects. Most tests start from one filled row, replace cells by column
 * index and look at a single value or at the first read error; one starts from a row of nulls
 * instead. Query, row and indexes must therefore stay in the same column order. No database is
 * needed, since the rows are built in memory.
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

// An exam row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    // There are 27 cells, in the order of the select list. Columns 12 to 21 are the ten texts of
    // the systems object, each with its own word, so two of them swapped in the mapper would show
    // in the full-row test.
    return row_of({
        int_v(7001), int_v(1234), text_v("2024-03-05"), text_v("14:30:00.0000"), int_v(101),        // 0-4
        int_v(7), text_v("M16"), text_v("badanie"), int_v(80), int_v(386),                          // 5-9
        int_v(24), text_v("32.500"), text_v("skora"), text_v("siersc"), text_v("pokarmowy"),        // 10-14
        text_v("oddechowy"), text_v("moczowy"), text_v("rozrodczy"), text_v("ruchu"), text_v("nerwowy"),  // 15-19
        text_v("dokrewny"), text_v("zmiany"), text_v("diagnoza"), int_v(2), text_v("opis"),        // 20-24
        text_v("2024-03-05 14:35:00.1230"), text_v("N"),                                           // 25-26
    });
}

}  // namespace

// Cells are read by index, so the order of the columns matters as much as their names. The casts
// deliver date, time, weight and change time as text, which is why "32.500" can keep its last
// zeros.
TEST(ExamMapper, QueryIsTheExactStatement) {
    const std::string expected =
        std::string("SELECT BADANIE_ID, WIZ_ID, CAST(DATA AS VARCHAR(30)), CAST(") + '"' + "HOUR" + '"' +
        " AS VARCHAR(30)), ANI_ID, DOCTOR_ID, CHOROBA_ID, BADANIE, TETNO, TEMP, ODDECH, CAST(WAGA AS VARCHAR(30)), "
        "SKORA, OWLOS, UKL_POK, UKL_ODDECH, UKL_MOCZ, UKL_ROZR, UKL_RUCH, UKL_NERW, UKL_DOKR, ZM_PAT, DIAGNOZA, "
        "ROKOWANIE, ROKOW_OPIS, CAST(TIME_CHG AS VARCHAR(30)), IS_DELETED FROM BADANIA";
    EXPECT_EQ(EXAMS_SQL, expected);
    EXPECT_EQ(EXAMS_SQL.size(), 351u);
}

// Shows which integers stay numbers and which become text: pulse 80, temperature 386 and
// respiration 24 stay numbers, while the ids and the prognosis level 2 become strings. The
// temperature is passed on as stored, without scaling. Date and time come from two columns and
// join into one performed_at: 2024-03-05 and 14:30:00.0000 give 2024-03-05T14:30:00.
TEST(ExamMapper, FullRowGivesEveryKey) {
    auto m = map_exam(full_row());
    ASSERT_TRUE(m) << m.error();
    const json expected = {
        {"entity", "exam"},
        {"source_id", "7001"},
        {"source_changed_at", "2024-03-05T14:35:00"},
        {"mark", "2024-03-05 14:35:00"},
        {"is_deleted", false},
        {"data",
         {{"visit_ref", "1234"},
          {"performed_at", "2024-03-05T14:30:00"},
          {"animal_ref", "101"},
          {"doctor_ref", "7"},
          {"disease_ref", "M16"},
          {"exam_text", "badanie"},
          {"vitals", {{"pulse", 80}, {"temperature_raw", 386}, {"respiration", 24}, {"weight_raw", "32.500"}}},
          {"systems",
           {{"skin", "skora"},
            {"coat", "siersc"},
            {"digestive", "pokarmowy"},
            {"respiratory", "oddechowy"},
            {"urinary", "moczowy"},
            {"reproductive", "rozrodczy"},
            {"locomotor", "ruchu"},
            {"nervous", "nerwowy"},
            {"endocrine", "dokrewny"},
            {"pathological", "zmiany"}}},
          {"diagnosis", "diagnoza"},
          {"prognosis", {{"level", "2"}, {"notes", "opis"}}}}},
    };
    EXPECT_EQ(record_view(*m), expected);
}

// In each case only the named cells differ from full_row(). A missing time still gives a value, at
// midnight, but a missing date gives null even when the time is filled, because a time alone names
// no moment. Trimming works on the ends only, so "a  b" keeps both inner blanks and "a\nb" its
// line break.
TEST(ExamMapper, ValueRulesPerColumn) {
    // The animal id may arrive as text as well as an integer, and text is trimmed like any other:
    // "  A-17 " gives A-17. For the deletion flag T, Y, 1 and TAK count as deleted, with blanks
    // and letter case ignored; "X", an empty text and null give false. A deleted row still carries
    // its data. A null or blank change time removes both source_changed_at and the mark, rather
    // than setting them to null.
    const std::vector<ValueCase> cases = {
        {"no time is midnight", {{3, null_v()}}, "/data/performed_at", "2024-03-05T00:00:00"},
        {"blank time is midnight", {{3, text_v("   ")}}, "/data/performed_at", "2024-03-05T00:00:00"},
        {"no date gives null whatever the time", {{2, null_v()}}, "/data/performed_at", nullptr},
        {"blank date gives null", {{2, text_v(" ")}}, "/data/performed_at", nullptr},
        {"date and time trimmed, fraction cut", {{2, text_v(" 2024-03-05 ")}, {3, text_v(" 9:05:01.5 ")}},
         "/data/performed_at", "2024-03-05T9:05:01"},
        {"visit null", {{1, null_v()}}, "/data/visit_ref", nullptr},
        {"negative visit id as text", {{1, int_v(-3)}}, "/data/visit_ref", "-3"},
        {"doctor null", {{5, null_v()}}, "/data/doctor_ref", nullptr},
        {"animal from a text column, trimmed", {{4, text_v("  A-17 ")}}, "/data/animal_ref", "A-17"},
        {"animal null", {{4, null_v()}}, "/data/animal_ref", nullptr},
        {"disease blank", {{6, text_v(" \t ")}}, "/data/disease_ref", nullptr},
        {"exam text trimmed, inner blanks kept", {{7, text_v("\n  a  b \r\n")}}, "/data/exam_text", "a  b"},
        {"exam text of blanks only", {{7, text_v("\xC2\xA0 \xE3\x80\x80")}}, "/data/exam_text", nullptr},
        {"pulse null", {{8, null_v()}}, "/data/vitals/pulse", nullptr},
        {"temperature unscaled, negative kept", {{9, int_v(-5)}}, "/data/vitals/temperature_raw", -5},
        {"respiration null", {{10, null_v()}}, "/data/vitals/respiration", nullptr},
        {"weight stays text", {{11, text_v(" 540.000 ")}}, "/data/vitals/weight_raw", "540.000"},
        {"weight null", {{11, null_v()}}, "/data/vitals/weight_raw", nullptr},
        {"system text trimmed", {{15, text_v("  szmery  ")}}, "/data/systems/respiratory", "szmery"},
        {"system text blank", {{20, text_v("")}}, "/data/systems/endocrine", nullptr},
        {"pathological null", {{21, null_v()}}, "/data/systems/pathological", nullptr},
        {"diagnosis keeps its line breaks inside", {{22, text_v(" a\nb ")}}, "/data/diagnosis", "a\nb"},
        {"prognosis level stays text", {{23, int_v(4)}}, "/data/prognosis/level", "4"},
        {"prognosis level null", {{23, null_v()}}, "/data/prognosis/level", nullptr},
        {"prognosis notes blank", {{24, text_v("  ")}}, "/data/prognosis/notes", nullptr},
        {"deleted t with blanks", {{26, text_v(" t ")}}, "/is_deleted", true},
        {"deleted Y", {{26, text_v("Y")}}, "/is_deleted", true},
        {"deleted 1", {{26, text_v("1")}}, "/is_deleted", true},
        {"deleted tak", {{26, text_v("tak")}}, "/is_deleted", true},
        {"deleted X", {{26, text_v("X")}}, "/is_deleted", false},
        {"deleted empty", {{26, text_v("")}}, "/is_deleted", false},
        {"deleted null", {{26, null_v()}}, "/is_deleted", false},
        {"deleted row keeps its data", {{26, text_v("T")}}, "/data/exam_text", "badanie"},
        {"no change time: no source_changed_at", {{25, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{25, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{25, text_v("  ")}}, "/mark", ABSENT},
        {"change time without fraction", {{25, text_v("2024-03-05 14:07:09")}}, "/source_changed_at",
         "2024-03-05T14:07:09"},
        {"negative id", {{0, int_v(-7)}}, "/source_id", "-7"},
    };
    expect_value_rules(full_row(), cases, map_exam);
}

// Null columns must not drop keys: each data key, nested ones included, stays with the value null.
TEST(ExamMapper, RowOfNullsKeepsEveryKey) {
    // 27 is the number of selected columns. The id is filled because a null there makes the
    // mapping fail.
    const DbRow row = null_row(27, {{0, int_v(7003)}});
    auto m = map_exam(row);
    ASSERT_TRUE(m) << m.error();
    // source_changed_at and mark are left out on purpose: without a change time these two are
    // absent, unlike the data keys, and an extra key would fail the comparison.
    const json expected = {
        {"entity", "exam"},
        {"source_id", "7003"},
        {"is_deleted", false},
        {"data",
         {{"visit_ref", nullptr},
          {"performed_at", nullptr},
          {"animal_ref", nullptr},
          {"doctor_ref", nullptr},
          {"disease_ref", nullptr},
          {"exam_text", nullptr},
          {"vitals", {{"pulse", nullptr}, {"temperature_raw", nullptr}, {"respiration", nullptr}, {"weight_raw", nullptr}}},
          {"systems",
           {{"skin", nullptr},
            {"coat", nullptr},
            {"digestive", nullptr},
            {"respiratory", nullptr},
            {"urinary", nullptr},
            {"reproductive", nullptr},
            {"locomotor", nullptr},
            {"nervous", nullptr},
            {"endocrine", nullptr},
            {"pathological", nullptr}}},
          {"diagnosis", nullptr},
          {"prognosis", {{"level", nullptr}, {"notes", nullptr}}}}},
    };
    EXPECT_EQ(record_view(*m), expected);
}

// Fixes the order of reads: change time (25), data columns, id (0), deletion flag (26). Cases with
// two bad cells prove it, since only the first failure is reported: with bytes in both 2 and 3,
// the error names the date column 2.
TEST(ExamMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // Kinds are strict and nothing is converted: the text "80" in the pulse column and the float
    // 38.6 in the temperature column are errors, although both look like numbers. Cut to 26 cells,
    // the row ends at index 25, so the deletion flag at 26 cannot be read.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"text id", {{0, text_v("7001")}}, 0, i32_error(0)},
        {"text in an integer column", {{8, text_v("80")}}, 0, opt_i32_error(8)},
        {"float temperature", {{9, float_v(38.6)}}, 0, opt_i32_error(9)},
        {"binary in a text column", {{22, bytes_v("x")}}, 0, opt_text_error(22)},
        {"row too short", {}, 26, opt_text_error(26)},
        {"change time is read before the data", {{1, text_v("x")}, {25, bytes_v("x")}}, 0, opt_text_error(25)},
        {"date before time", {{2, bytes_v("d")}, {3, bytes_v("t")}}, 0, opt_text_error(2)},
        {"data columns are read before the id", {{0, null_v()}, {24, bytes_v("x")}}, 0, opt_text_error(24)},
        {"id is read before the deletion flag", {{0, null_v()}, {26, bytes_v("x")}}, 0, i32_error(0)},
        {"deletion flag is read last", {{26, bytes_v("x")}}, 0, opt_text_error(26)},
    };
    expect_read_errors(full_row(), cases, map_exam);
}
