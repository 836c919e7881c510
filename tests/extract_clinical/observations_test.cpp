/*
 * Checks the query and the mapper that turn one wide observation row into one record. The mapper
 * folds four repeated column triples into a "checks" array and three contact columns into an
 * object, and the tests hold that shape fixed even when the columns are null. Cases change single
 * columns of a filled row and compare either one JSON value or the read error. The error cases
 * also fix the order in which columns are read.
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

// An observation row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    // Positions 0 to 27 follow OBSERVATIONS_SQL. Columns 8 to 19 hold four checks of three columns
    // each: date, result and visit. For a column c in that range, (c - 8) / 3 is the index of the
    // check and the remainder picks the field, so column 14 is the date of check 2 and column 19
    // the visit of check 3.
    return row_of({
        int_v(4001), int_v(101), int_v(10), text_v("2024-01-02"), text_v("Jan Nowak"),                   // 0-4
        text_v("ul. Polna 1"), text_v("uwagi"), int_v(3), text_v("2024-01-03"), text_v("wynik 1"),       // 5-9
        int_v(5110), text_v("2024-01-05"), text_v("wynik 2"), int_v(5120), text_v("2024-01-08"),        // 10-14
        text_v("wynik 3"), int_v(5130), text_v("2024-01-12"), text_v("wynik 4"), int_v(5140),           // 15-19
        text_v("T"), text_v("2023-06-10"), text_v("Jan"), text_v("+48 501"), text_v("jan@example.pl"),  // 20-24
        text_v("zdarzenie"), text_v("2024-01-17 15:00:00.7500"), text_v("N"),                           // 25-27
    });
}

// Builds the expected form of one check. All three keys are present in every check, with null for
// an empty column.
json check(json date, json result, json visit) {
    return {{"date", std::move(date)}, {"result", std::move(result)}, {"visit_ref", std::move(visit)}};
}
const json EMPTY_CHECK = check(nullptr, nullptr, nullptr);

}  // namespace

TEST(ObservationMapper, QueryIsTheExactStatement) {
    // The row above and the indexes in the cases rely on this column order, so a column added in
    // the middle shifts every later index.
    EXPECT_EQ(OBSERVATIONS_SQL,
              "SELECT OBSER_ID, ANI_ID, TRWA, CAST(DATA_POGR AS VARCHAR(30)), POGRYZIONY, ADRES, UWAGI, DOCTOR_ID, "
              "CAST(DATA1 AS VARCHAR(30)), WYNIK1, WIZ_ID1, CAST(DATA2 AS VARCHAR(30)), WYNIK2, WIZ_ID2, "
              "CAST(DATA3 AS VARCHAR(30)), WYNIK3, WIZ_ID3, CAST(DATA4 AS VARCHAR(30)), WYNIK4, WIZ_ID4, WAS_SZCZEP, "
              "CAST(SZCZEP_DATE AS VARCHAR(30)), POGR_IMIE, POGR_PHONE, POGR_EMAIL, EVENT_DTL, "
              "CAST(TIME_CHG AS VARCHAR(30)), IS_DELETED FROM OBSER");
    // The length has to be updated as well when the statement and the literal above are edited
    // together and grow or shrink.
    EXPECT_EQ(OBSERVATIONS_SQL.size(), 424u);
}

TEST(ObservationMapper, FullRowGivesEveryKey) {
    auto m = map_observation(full_row());
    ASSERT_TRUE(m) << m.error();
    // The change time 15:00:00.7500 is cut to 15:00:00 and not rounded up. It appears with a T in
    // source_changed_at and with a blank in mark. References such as animal 101 become text, while
    // the duration stays a number.
    const json expected = {
        {"entity", "observation"},
        {"source_id", "4001"},
        {"source_changed_at", "2024-01-17T15:00:00"},
        {"mark", "2024-01-17 15:00:00"},
        {"is_deleted", false},
        {"data",
         {{"animal_ref", "101"},
          {"duration_days", 10},
          {"bite_date", "2024-01-02"},
          {"bitten_person", "Jan Nowak"},
          {"bite_address", "ul. Polna 1"},
          {"notes", "uwagi"},
          {"doctor_ref", "3"},
          {"checks", json::array({check("2024-01-03", "wynik 1", "5110"), check("2024-01-05", "wynik 2", "5120"),
                                  check("2024-01-08", "wynik 3", "5130"), check("2024-01-12", "wynik 4", "5140")})},
          {"was_vaccinated", true},
          {"vaccination_date", "2023-06-10"},
          {"bitten_contact", {{"name", "Jan"}, {"phone", "+48 501"}, {"email", "jan@example.pl"}}},
          {"event_details", "zdarzenie"}}},
    };
    EXPECT_EQ(record_view(*m), expected);
}

TEST(ObservationMapper, ValueRulesPerColumn) {
    // Texts are trimmed at both ends only, so "a\r\nb\n" keeps its inner line break, and a blank
    // text becomes null. The vaccination flag has three outcomes: known yes, known no, and null
    // for null, blank or unknown text such as TN. The deletion flag has two: whatever is not a
    // known yes, null included, means not deleted. A deleted row still carries its data, and an
    // empty check keeps its slot so that the later ones do not move up.
    const std::vector<ValueCase> cases = {
        {"animal from a text column, trimmed", {{1, text_v(" A-1 ")}}, "/data/animal_ref", "A-1"},
        {"duration null", {{2, null_v()}}, "/data/duration_days", nullptr},
        {"duration negative stays a number", {{2, int_v(-1)}}, "/data/duration_days", -1},
        {"bite date only trimmed", {{3, text_v(" 2024-01-02 ")}}, "/data/bite_date", "2024-01-02"},
        {"bitten person trimmed", {{4, text_v("  Ola Ślusarczyk  ")}}, "/data/bitten_person", "Ola Ślusarczyk"},
        {"address blank", {{5, text_v("   ")}}, "/data/bite_address", nullptr},
        {"notes null", {{6, null_v()}}, "/data/notes", nullptr},
        {"doctor null", {{7, null_v()}}, "/data/doctor_ref", nullptr},
        {"check date trimmed", {{14, text_v(" 2024-01-08 ")}}, "/data/checks/2/date", "2024-01-08"},
        {"check result trimmed", {{15, text_v(" zdrowy, obserwacja zakończona ")}}, "/data/checks/2/result",
         "zdrowy, obserwacja zakończona"},
        {"check result blank", {{9, text_v(" ")}}, "/data/checks/0/result", nullptr},
        {"check visit null", {{10, null_v()}}, "/data/checks/0/visit_ref", nullptr},
        {"second check's visit as text", {{13, int_v(5120)}}, "/data/checks/1/visit_ref", "5120"},
        {"fourth check's visit negative", {{19, int_v(-9)}}, "/data/checks/3/visit_ref", "-9"},
        {"empty check stays in its place", {{11, null_v()}, {12, null_v()}, {13, null_v()}}, "/data/checks/1",
         EMPTY_CHECK},
        {"vaccinated tak", {{20, text_v("tak")}}, "/data/was_vaccinated", true},
        {"vaccinated Y", {{20, text_v("Y")}}, "/data/was_vaccinated", true},
        {"vaccinated 1", {{20, text_v("1")}}, "/data/was_vaccinated", true},
        {"vaccinated NIE", {{20, text_v("NIE")}}, "/data/was_vaccinated", false},
        {"vaccinated F", {{20, text_v("F")}}, "/data/was_vaccinated", false},
        {"vaccinated 0", {{20, text_v("0")}}, "/data/was_vaccinated", false},
        {"vaccinated null is null", {{20, null_v()}}, "/data/was_vaccinated", nullptr},
        {"vaccinated blank is null", {{20, text_v("  ")}}, "/data/was_vaccinated", nullptr},
        {"vaccinated unknown is null", {{20, text_v("TN")}}, "/data/was_vaccinated", nullptr},
        {"vaccination date null", {{21, null_v()}}, "/data/vaccination_date", nullptr},
        {"contact name trimmed", {{22, text_v(" Jan ")}}, "/data/bitten_contact/name", "Jan"},
        {"contact phone blank", {{23, text_v(" ")}}, "/data/bitten_contact/phone", nullptr},
        {"contact email null", {{24, null_v()}}, "/data/bitten_contact/email", nullptr},
        {"empty contact stays an object", {{22, null_v()}, {23, null_v()}, {24, null_v()}}, "/data/bitten_contact",
         json({{"name", nullptr}, {"phone", nullptr}, {"email", nullptr}})},
        {"event details keep line breaks inside", {{25, text_v("a\r\nb\n")}}, "/data/event_details", "a\r\nb"},
        {"deleted tak with blanks", {{27, text_v(" TaK ")}}, "/is_deleted", true},
        {"deleted t", {{27, text_v("t")}}, "/is_deleted", true},
        {"deleted y", {{27, text_v("y")}}, "/is_deleted", true},
        {"deleted 1", {{27, text_v("1")}}, "/is_deleted", true},
        {"deleted nie", {{27, text_v("nie")}}, "/is_deleted", false},
        {"deleted unknown text", {{27, text_v("2")}}, "/is_deleted", false},
        {"deleted null", {{27, null_v()}}, "/is_deleted", false},
        {"deleted row keeps its data", {{27, text_v("T")}}, "/data/notes", "uwagi"},
        {"no change time: no source_changed_at", {{26, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{26, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{26, text_v("   ")}}, "/mark", ABSENT},
        {"negative id", {{0, int_v(-1)}}, "/source_id", "-1"},
    };
    // The cases name only the columns they change; the rest keep the values of the full row, which
    // is why the deleted row can be expected to have its notes.
    expect_value_rules(full_row(), cases, map_observation);
}

TEST(ObservationMapper, RowOfNullsKeepsEveryKeyAndFourChecks) {
    // The id is the one column that must be filled here, because a null id is a read error and
    // would yield no record.
    const DbRow row = null_row(28, {{0, int_v(4003)}});
    auto m = map_observation(row);
    ASSERT_TRUE(m) << m.error();
    // Without a change time, source_changed_at and mark are left out entirely, whereas the data
    // keys stay and hold null. The four checks and the contact object keep their full shape, so a
    // consumer can index them without testing for presence.
    const json expected = {
        {"entity", "observation"},
        {"source_id", "4003"},
        {"is_deleted", false},
        {"data",
         {{"animal_ref", nullptr},
          {"duration_days", nullptr},
          {"bite_date", nullptr},
          {"bitten_person", nullptr},
          {"bite_address", nullptr},
          {"notes", nullptr},
          {"doctor_ref", nullptr},
          {"checks", json::array({EMPTY_CHECK, EMPTY_CHECK, EMPTY_CHECK, EMPTY_CHECK})},
          {"was_vaccinated", nullptr},
          {"vaccination_date", nullptr},
          {"bitten_contact", {{"name", nullptr}, {"phone", nullptr}, {"email", nullptr}}},
          {"event_details", nullptr}}},
    };
    EXPECT_EQ(record_view(*m), expected);
}

TEST(ObservationMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // The cases with two bad columns fix the read order: change time in 26, the checks in 8 to 19,
    // the other data, the id in 0, and the deletion flag in 27. The id thus comes late, and a null
    // id is hidden by a bad column 24. There is no conversion between kinds: the text 5120 or the
    // float 10.5 in an integer column is an error. A row cut to 27 columns lacks only the flag and
    // fails on that last read.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"text in an integer column", {{13, text_v("5120")}}, 0, opt_i32_error(13)},
        {"float duration", {{2, float_v(10.5)}}, 0, opt_i32_error(2)},
        {"binary in a text column", {{25, bytes_v("x")}}, 0, opt_text_error(25)},
        {"row too short", {}, 27, opt_text_error(27)},
        {"change time is read before the checks", {{8, bytes_v("x")}, {26, bytes_v("y")}}, 0, opt_text_error(26)},
        {"checks are read before the other data", {{1, bytes_v("x")}, {19, text_v("y")}}, 0, opt_i32_error(19)},
        {"check columns in order", {{9, bytes_v("x")}, {10, text_v("y")}}, 0, opt_text_error(9)},
        {"data columns are read before the id", {{0, null_v()}, {24, bytes_v("x")}}, 0, opt_text_error(24)},
        {"id is read before the deletion flag", {{0, null_v()}, {27, bytes_v("x")}}, 0, i32_error(0)},
        {"deletion flag is read last", {{27, bytes_v("x")}}, 0, opt_text_error(27)},
    };
    expect_read_errors(full_row(), cases, map_observation);
}
