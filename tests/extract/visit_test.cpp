/*
 * Checks how one row of the visits query becomes an export record, and how a whole visits export
 * treats a row without a change time. The mapper tests share one filled row, swap single cells by
 * column index and pass the result to map_visit, so the statement, the row and the indexes in the
 * cases must keep the same column order. A change to the select list therefore means going through
 * the whole set. The last test needs a database, because it runs the real export and compares a
 * finished line and the report's mark and count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/mappers.h"
#include "support/export_helpers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// A visit row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    // Positions are the contract here: cell n holds what the n-th selected column delivers,
    // counted from 0, 31 cells in all. Dates, times, amounts and weights are text cells because
    // the query casts them to VARCHAR. The three related ids are 11, 12 and 13, so two of them
    // read in the wrong order would show.
    return row_of({
        int_v(1001), int_v(101), int_v(1), int_v(4), int_v(2),                                   // 0-4
        text_v("2024-01-10"), text_v("09:30:00.0000"), text_v("2024-01-10"), text_v("10:05:00.0000"), int_v(35),  // 5-9
        text_v("2024-01-08"), text_v("16:12:40.0000"), text_v("180.00"), text_v("32.500"), text_v("38.6"),      // 10-14
        text_v("wywiad"), text_v("badanie"), text_v("stan"), text_v("zalecenia"), text_v("profilaktyka"),      // 15-19
        text_v("obserwacja"), text_v("recepta"), text_v("usg"), text_v("notatka"), int_v(1),                 // 20-24
        text_v("T"), text_v("N"), int_v(11), int_v(12), int_v(13),                                           // 25-29
        text_v("2024-01-10 10:15:22.3750"),                                                                   // 30
    });
}

}  // namespace

// The mapper reads columns by position, so a reordered or dropped column would shift values
// without any SQL error. Comparing the whole text catches that. HOUR is a keyword in SQL and
// stands in double quotes to be read as a column name.
TEST(VisitMapper, QueryIsTheExactStatement) {
    const std::string expected =
        std::string("SELECT WIZ_ID, ANI_ID, CUST_ID, DOCTOR_ID, TYP_WIZ, CAST(DATA AS VARCHAR(30)), CAST(") + '"' +
        "HOUR" + '"' +
        " AS VARCHAR(30)), CAST(DATA_END AS VARCHAR(30)), CAST(TIME_END AS VARCHAR(30)), DURATION, CAST(DATA_ZGLOSZ "
        "AS VARCHAR(30)), CAST(GODZ_ZGLOSZ AS VARCHAR(30)), CAST(AMOUNT AS VARCHAR(30)), CAST(WAGA AS VARCHAR(30)), "
        "CAST(TEMPER AS VARCHAR(30)), WYWIAD, BADANIE_OPIS, ANI_DESC, ZALECENIA, PROF_OPIS, OBSER_OPIS, RECEPT_OPIS, "
        "ADV_EXAM_DESC, PRIV_NOTES, ODDZIAL, IS_FINISH, IS_DELETED, LECZENIE_ID, RECEPTA_ID, BADANIE_ID, "
        "CAST(TIME_CHG AS VARCHAR(30)) FROM WIZYTY";
    EXPECT_EQ(VISITS_SQL, expected);
    // Given the comparison above, this fails when the constant and the expected text were both
    // edited in the same way and the length changed.
    EXPECT_EQ(VISITS_SQL.size(), 549u);
}

// The same number kinds end up differently: ids become text (101 gives "101"), while the duration
// stays the number 35. One change time feeds two values, source_changed_at with a T and mark with
// a blank, both cut to the second: 10:15:22.3750 gives 10:15:22.
TEST(VisitMapper, FullRowGivesEveryKey) {
    auto m = map_visit(full_row());
    // A fatal assertion, because the lines after it dereference m, which holds no record when
    // mapping failed.
    ASSERT_TRUE(m) << m.error();
    const json expected = {
        {"entity", "visit"},
        {"source_id", "1001"},
        {"source_changed_at", "2024-01-10T10:15:22"},
        {"mark", "2024-01-10 10:15:22"},
        {"is_deleted", false},
        {"data",
         {{"animal_ref", "101"},
          {"customer_ref", "1"},
          {"doctor_ref", "4"},
          {"type_ref", "2"},
          {"started_at", "2024-01-10T09:30:00"},
          {"ended_at", "2024-01-10T10:05:00"},
          {"duration_min", 35},
          {"reported_at", "2024-01-08T16:12:40"},
          {"amount_gross", "180.00"},
          {"weight_raw", "32.500"},
          {"temperature_raw", "38.6"},
          {"clinical",
           {{"anamnesis", "wywiad"},
            {"examination", "badanie"},
            {"animal_state", "stan"},
            {"recommendations", "zalecenia"},
            {"prophylaxis", "profilaktyka"},
            {"observation", "obserwacja"},
            {"prescription_note", "recepta"},
            {"advanced_exam", "usg"}}},
          {"private_notes", "notatka"},
          {"department", "1"},
          {"is_finished", true},
          {"related", {{"treatment_id", "11"}, {"prescription_id", "12"}, {"exam_id", "13"}}}}},
    };
    // Comparing whole objects also fails on an extra key, and a number never equals its text form,
    // so 35 and "35" are told apart.
    EXPECT_EQ(record_view(*m), expected);
}

// A case gives its name, the cells to replace by column index, the JSON pointer to look at and the
// expected value. nullptr means the key is there and holds null; ABSENT means there is no such
// key. Cells that a case does not name keep their values from full_row(): with only cell 6 set to
// null, started_at still has the date 2024-01-10 and gets midnight.
TEST(VisitMapper, ValueRulesPerColumn) {
    // The two flags treat unclear input differently. Column 25 has three outcomes, so null and
    // unknown text such as "YES" give null. Column 26 has two, so null and unknown text such as
    // "2" give false, and the row counts as not deleted. Times are trimmed and cut but not padded:
    // " 9:05 " stays 9:05. The no-break space (bytes C2 A0) counts as blank.
    const std::vector<ValueCase> cases = {
        {"date without time is midnight", {{6, null_v()}}, "/data/started_at", "2024-01-10T00:00:00"},
        {"blank time is midnight", {{8, text_v("  ")}}, "/data/ended_at", "2024-01-10T00:00:00"},
        {"no date gives null whatever the time", {{5, null_v()}}, "/data/started_at", nullptr},
        {"blank date gives null", {{10, text_v("   ")}}, "/data/reported_at", nullptr},
        {"fraction of a second is cut", {{6, text_v("11:45:30.7500")}}, "/data/started_at", "2024-01-10T11:45:30"},
        {"date and time are trimmed", {{7, text_v(" 2024-03-05 ")}, {8, text_v(" 9:05 ")}}, "/data/ended_at",
         "2024-03-05T9:05"},
        {"duration null", {{9, null_v()}}, "/data/duration_min", nullptr},
        {"duration stays negative", {{9, int_v(-5)}}, "/data/duration_min", -5},
        {"doctor null", {{3, null_v()}}, "/data/doctor_ref", nullptr},
        {"type null", {{4, null_v()}}, "/data/type_ref", nullptr},
        {"negative related id as text", {{27, int_v(-3)}}, "/data/related/treatment_id", "-3"},
        {"related null", {{28, null_v()}}, "/data/related/prescription_id", nullptr},
        {"text reference trimmed", {{1, text_v("  A-17 ")}}, "/data/animal_ref", "A-17"},
        {"blank reference null", {{2, text_v(" \t ")}}, "/data/customer_ref", nullptr},
        {"amount trimmed, stays text", {{12, text_v("  95.50 ")}}, "/data/amount_gross", "95.50"},
        {"null weight", {{13, null_v()}}, "/data/weight_raw", nullptr},
        {"clinical text trimmed, inner blanks kept", {{15, text_v("\n  a  b \r\n")}}, "/data/clinical/anamnesis",
         "a  b"},
        {"blank clinical text null", {{18, text_v("\xC2\xA0 ")}}, "/data/clinical/recommendations", nullptr},
        {"department from an integer column", {{24, int_v(2)}}, "/data/department", "2"},
        {"blank notes null", {{23, text_v("")}}, "/data/private_notes", nullptr},
        {"finished null stays null", {{25, null_v()}}, "/data/is_finished", nullptr},
        {"finished NIE", {{25, text_v("nie")}}, "/data/is_finished", false},
        {"finished unknown text is null", {{25, text_v("YES")}}, "/data/is_finished", nullptr},
        {"deleted TAK in any case", {{26, text_v(" tAk ")}}, "/is_deleted", true},
        {"deleted 1", {{26, text_v("1")}}, "/is_deleted", true},
        {"deleted y", {{26, text_v("y")}}, "/is_deleted", true},
        {"deleted n with blanks", {{26, text_v(" n ")}}, "/is_deleted", false},
        {"deleted null", {{26, null_v()}}, "/is_deleted", false},
        {"deleted unknown text", {{26, text_v("2")}}, "/is_deleted", false},
        {"deleted row keeps its data", {{26, text_v("T")}}, "/data/clinical/anamnesis", "wywiad"},
        {"no change time: no source_changed_at", {{30, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{30, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{30, text_v("  ")}}, "/mark", ABSENT},
        {"change time without fraction", {{30, text_v("2024-03-05 14:07:09")}}, "/source_changed_at",
         "2024-03-05T14:07:09"},
        {"negative id", {{0, int_v(-7)}}, "/source_id", "-7"},
    };
    expect_value_rules(full_row(), cases, map_visit);
}

// A nested object whose members are all null is still written as an object with its full set of
// keys; it does not shrink to null or vanish.
TEST(VisitMapper, EmptyNestedObjectsStayPresent) {
    DbRow row = full_row();
    // Columns 15 to 22 are the eight clinical texts, and 27 to 29 the three related ids.
    for (std::size_t i = 15; i <= 22; ++i) row.values[i] = null_v();
    for (std::size_t i = 27; i <= 29; ++i) row.values[i] = null_v();
    auto m = map_visit(row);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.data["clinical"],
              json({{"anamnesis", nullptr}, {"examination", nullptr}, {"animal_state", nullptr},
                    {"recommendations", nullptr}, {"prophylaxis", nullptr}, {"observation", nullptr},
                    {"prescription_note", nullptr}, {"advanced_exam", nullptr}}));
    EXPECT_EQ(m->record.data["related"], json({{"treatment_id", nullptr}, {"prescription_id", nullptr}, {"exam_id", nullptr}}));
    // The two nested objects count as one key each, next to 14 plain values.
    EXPECT_EQ(m->record.data.size(), 16u);
}

// Pins the order of reads: change time (30), data columns, id (0), deletion flag (26). When two
// cells are bad, the error of the earlier read is reported, so moving a read inside the mapper
// changes the message. With a null in cell 0 and bytes in cell 30, the error is that of column 30.
TEST(VisitMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // The number after the cells is the length the row is cut to, with 0 for a row left whole: 30
    // cells end at index 29, so reading index 30 fails. Only the id expects the error of a
    // required integer; the other columns may be null and use the optional reads.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"text in an integer column", {{3, text_v("5")}}, 0, opt_i32_error(3)},
        {"float duration", {{9, float_v(1.5)}}, 0, opt_i32_error(9)},
        {"binary in a text column", {{16, bytes_v("x")}}, 0, opt_text_error(16)},
        {"row too short", {}, 30, opt_text_error(30)},
        {"change time is read before the id", {{0, null_v()}, {30, bytes_v("x")}}, 0, opt_text_error(30)},
        {"data columns are read before the id", {{0, null_v()}, {29, text_v("x")}}, 0, opt_i32_error(29)},
        {"id is read before the deletion flag", {{0, null_v()}, {26, bytes_v("x")}}, 0, i32_error(0)},
        {"deletion flag is read last", {{26, bytes_v("x")}}, 0, opt_text_error(26)},
    };
    expect_read_errors(full_row(), cases, map_visit);
}

TEST(VisitExport, RowWithoutChangeTimeIsWrittenAndLeavesTheMark) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "visits");
    ASSERT_TRUE(e.report) << e.report.error();
    // The text after << is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    auto line = test::line_with_source_id(e.lines, "1004");
    ASSERT_TRUE(line);
    // The exact text of the line matters here, not just its JSON value: the order of the outer
    // keys, the alphabetical order inside data, and no source_changed_at key at all. The raw
    // string pieces join into one line without breaks.
    EXPECT_EQ(*line,
              R"({"entity":"visit","source_system":"tessavo","source_id":"1004","is_deleted":false,"data":{)"
              R"("amount_gross":null,"animal_ref":null,"clinical":{"advanced_exam":null,"anamnesis":null,)"
              R"("animal_state":null,"examination":null,"observation":null,"prescription_note":null,)"
              R"("prophylaxis":null,"recommendations":null},"customer_ref":null,"department":null,"doctor_ref":null,)"
              R"("duration_min":null,"ended_at":null,"is_finished":null,"private_notes":null,"related":{)"
              R"("exam_id":null,"prescription_id":null,"treatment_id":null},"reported_at":null,"started_at":null,)"
              R"("temperature_raw":null,"type_ref":null,"weight_raw":null}})");
    // The mark is the latest change time among the other rows, to the second.
    std::string latest;
    // Text comparison finds the latest time because these fixed-width stamps run from year down to
    // second, so text order is time order. Rows without the key are skipped.
    for (const auto& l : e.lines) {
        const json j = json::parse(l);
        if (j.contains("source_changed_at")) latest = std::max(latest, j["source_changed_at"].get<std::string>());
    }
    // At least one row must have a change time; with an empty text, find would return npos and the
    // next line would index out of range.
    ASSERT_FALSE(latest.empty());
    latest[latest.find('T')] = ' ';
    EXPECT_EQ(e.report->high_water_marks.at("visits"), latest);
    // The row without a change time is counted too, although it has no part in the mark.
    EXPECT_EQ(e.report->counts.at("visits"), e.lines.size());
}
