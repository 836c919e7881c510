/*
 * Checks how a SZCZRACH row becomes a vaccination record: the id joined from four columns, the
 * trimmed and null values, and the failures of column reads. Rows are built in memory from one
 * full row with overrides, so no database is needed. Expected data is written as changes against
 * one shared object, and expected error texts come mostly from asking the client layer itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include "extract_clinical/clinical.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// A row of the vaccinations query as the database delivers document 15 of department 2.
DbRow vaccination_row(const Overrides& overrides = {}) {
    // DOC_ID carries trailing blanks, as a fixed-width column delivers it, so the plain row
    // already tests that the id is trimmed. Overrides go by index in the order of the select list.
    return with(row_of({text_v("15        "), int_v(7),           int_v(2),
                        int_v(2024),          int_v(102),         int_v(1),
                        text_v("2024-03-05"), text_v("80.0000"),  text_v("86.4000"),
                        text_v("Szczepienie przeciw wściekliźnie – dawka przypominająca."),
                        int_v(2),             int_v(1002)}),
                overrides);
}

// References are text here, while department, number and year stay numbers. Amounts stay text with
// their four decimals. DOC_ID has no key of its own: it appears in source_id alone.
const json FULL_DATA = json::parse(R"({
  "amount_gross": "86.4000", "amount_net": "80.0000", "animal_ref": "102", "customer_ref": "1",
  "department": 2, "doc_number": 7, "doc_year": 2024, "doctor_ref": "2", "issued_date": "2024-03-05",
  "notes": "Szczepienie przeciw wściekliźnie – dawka przypominająca.", "visit_ref": "1002"
})");

}  // namespace

TEST(VaccinationSql, IsTheWholeTableQuery) {
    EXPECT_EQ(VACCINATIONS_SQL,
              "SELECT DOC_ID, DOC_NR, ODDZIAL, DOC_YEAR, ANI_ID, CUST_ID, CAST(DATA_WYST AS VARCHAR(30)), "
              "CAST(NETTO AS VARCHAR(30)), CAST(BRUTTO AS VARCHAR(30)), UWAGI, DOCTOR_ID, WIZ_ID FROM SZCZRACH");
    EXPECT_EQ(VACCINATIONS_SQL.size(), 186u);
}

TEST(VaccinationMapper, AFullRow) {
    auto m = map_vaccination(vaccination_row());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.entity, "vaccination");
    // The id joins DOC_ID, ODDZIAL, DOC_NR and DOC_YEAR, which is not the column order: DOC_NR is
    // column 1 and ODDZIAL column 2. Swapping them would give 15-7-2-2024.
    EXPECT_EQ(m->record.source_id, "15-2-7-2024");
    // The query selects no change time, so there is neither a source_changed_at nor a mark
    // candidate.
    EXPECT_FALSE(m->record.source_changed_at.has_value());
    EXPECT_FALSE(m->record.is_deleted);
    EXPECT_TRUE(m->record.raw_data.empty());
    EXPECT_EQ(m->record.data, FULL_DATA);
    EXPECT_FALSE(m->mark_candidate.has_value());
}

// The id parts read 0 or empty when NULL while the same columns are null in the data.
TEST(VaccinationMapper, IdsAndValues) {
    struct Case {
        const char* name;
        Overrides columns;
        std::string source_id;
        json changes;  // pointer -> value, against FULL_DATA
    };
    // An empty changes object means the data must equal FULL_DATA, as in the DOC_ID cases. A NULL
    // DOC_NR gives 15-2-0-2024, the same id a stored 0 would give; only doc_number tells them
    // apart. A negative number keeps its sign after the dash, hence 15-2--3-2024.
    const Case cases[] = {
        {"padded DOC_ID", {{0, text_v("  16\t")}}, "16-2-7-2024", json::object()},
        {"blank DOC_ID", {{0, text_v(" \u00a0 ")}}, "-2-7-2024", json::object()},
        {"NULL DOC_ID", {{0, null_v()}}, "-2-7-2024", json::object()},
        {"NULL DOC_NR", {{1, null_v()}}, "15-2-0-2024", {{"/doc_number", nullptr}}},
        {"NULL ODDZIAL", {{2, null_v()}}, "15-0-7-2024", {{"/department", nullptr}}},
        {"NULL DOC_YEAR", {{3, null_v()}}, "15-2-7-0", {{"/doc_year", nullptr}}},
        {"negative DOC_NR", {{1, int_v(-3)}}, "15-2--3-2024", {{"/doc_number", -3}}},
        {"integer references as text",
         {{10, int_v(-5)}, {11, int_v(4411)}},
         "15-2-7-2024",
         {{"/doctor_ref", "-5"}, {"/visit_ref", "4411"}}},
        {"NULL references",
         {{4, null_v()}, {5, null_v()}, {10, null_v()}, {11, null_v()}},
         "15-2-7-2024",
         {{"/animal_ref", nullptr}, {"/customer_ref", nullptr}, {"/doctor_ref", nullptr}, {"/visit_ref", nullptr}}},
        {"casts trimmed but not reformatted",
         {{6, text_v(" 2024-03-05 ")}, {7, text_v("80.0000 ")}, {8, text_v("   ")}},
         "15-2-7-2024",
         {{"/issued_date", "2024-03-05"}, {"/amount_net", "80.0000"}, {"/amount_gross", nullptr}}},
        {"notes with inner line breaks",
         {{9, text_v("  Szczepionka wielowalentna.\r\nNastępna dawka za rok.  \n")}},
         "15-2-7-2024",
         {{"/notes", "Szczepionka wielowalentna.\r\nNastępna dawka za rok."}}},
        {"blank notes", {{9, text_v("\r\n \t")}}, "15-2-7-2024", {{"/notes", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_vaccination(vaccination_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.source_id, c.source_id);
        const json expected = patched(FULL_DATA, c.changes);
        EXPECT_EQ(m->record.data, expected);
    }

    const DbRow all_null = null_row(12);
    auto m = map_vaccination(all_null);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.source_id, "-0-0-0");
    for (const auto& [key, value] : m->record.data.items()) EXPECT_TRUE(value.is_null()) << key;
    // The loop above would also pass on an empty object; the size proves that the 11 keys are
    // there with null.
    EXPECT_EQ(m->record.data.size(), 11u);
}

// A failed read is the client layer's own failure; the id columns are read before the data.
TEST(VaccinationMapper, ColumnReadFailuresPassThrough) {
    const DbRow short_row = with(vaccination_row(), {}, 11);  // WIZ_ID missing
    // The probe is not mapped: it has three unreadable columns and supplies the texts the client
    // gives for them. WIZ_ID at 11 is read before UWAGI at 9, so the data is not read in column
    // order.
    const DbRow probe = vaccination_row({{2, text_v("2")}, {9, bytes_v("\x01")}, {11, text_v("x")}});
    const RowErrorCase cases[] = {
        {"text in the integer ODDZIAL", vaccination_row({{2, text_v("2")}}), probe.opt_i32(2).error().text()},
        {"binary data in UWAGI", vaccination_row({{9, bytes_v("\x01")}}), probe.opt_text(9).error().text()},
        {"ODDZIAL before UWAGI", vaccination_row({{2, text_v("2")}, {9, bytes_v("\x01")}}),
         probe.opt_i32(2).error().text()},
        {"WIZ_ID before UWAGI", vaccination_row({{9, bytes_v("\x01")}, {11, text_v("x")}}),
         probe.opt_i32(11).error().text()},
        {"missing WIZ_ID", short_row, "error: This index doesn't exists"},
    };
    ASSERT_NO_FATAL_FAILURE(expect_row_errors(cases, map_vaccination));
    // If both texts were equal, the case with ODDZIAL and UWAGI spoiled together could not show
    // which was read first.
    EXPECT_NE(probe.opt_i32(2).error().text(), probe.opt_text(9).error().text());
}
