/*
 * Checks the medical query's text and how map_item_medical maps its six columns, of which none is
 * a change time. Each case overrides columns of one complete row and lists only the JSON values
 * that then differ, and a shared helper does the comparison. The error cases pair two faults in
 * one row to fix the order in which columns are read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "extract_pricing/pricing.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// The drug id at index 4 is text, while the package at index 5 is an integer; the mapper keeps
// that difference in the JSON.
DbRow item_row(const Overrides& overrides = {}) {
    return with(row_of({int_v(1042), text_v("1234/2015"), text_v("5-7 dni"),
                        text_v("Podawać doustnie co 12 godzin.\nNie stosować u królików."), text_v("5531"), int_v(7)}),
                overrides);
}

const json FULL_DATA = json::parse(R"({
  "authorization": "1234/2015", "drug_id": "5531", "drug_package": 7,
  "instruction": "Podawać doustnie co 12 godzin.\nNie stosować u królików.", "item_ref": "1042",
  "treatment_time": "5-7 dni"
})");

}  // namespace

TEST(ItemMedicalSql, IsTheWholeTableQuery) {
    EXPECT_EQ(ITEM_MEDICAL_SQL,
              "SELECT ITEM_ID, POZWOLENIE, TREAT_TIME, INSTRUCTION, EKLZG_DRUG_ID, EKLZG_DRUG_PCKG FROM ITEM_MED");
    EXPECT_EQ(ITEM_MEDICAL_SQL.size(), 97u);
}

TEST(ItemMedicalMapper, Rows) {
    // The item id is copied unchanged, so " A-12 " keeps its spaces in both source_id and
    // item_ref. The other texts are trimmed and become null when nothing is left. An integer drug
    // id turns into "5531", but the package stays a number, as -1 shows.
    const RowCase cases[] = {
        {"a full row", {}, "1042", json::object()},
        {"text id kept as read", {{0, text_v(" A-12 ")}}, " A-12 ", {{"/item_ref", " A-12 "}}},
        {"negative id", {{0, int_v(-3)}}, "-3", {{"/item_ref", "-3"}}},
        {"numeric drug id stays text", {{4, int_v(5531)}}, "1042", {{"/drug_id", "5531"}}},
        {"padded texts", {{1, text_v(" 987/2019 ")}, {4, text_v("  889  ")}}, "1042",
         {{"/authorization", "987/2019"}, {"/drug_id", "889"}}},
        {"blank texts", {{1, text_v("   ")}, {2, text_v("")}, {3, text_v("\r\n")}}, "1042",
         {{"/authorization", nullptr}, {"/treatment_time", nullptr}, {"/instruction", nullptr}}},
        {"NULLs", {{1, null_v()}, {2, null_v()}, {3, null_v()}, {4, null_v()}, {5, null_v()}},
         "1042",
         {{"/authorization", nullptr}, {"/treatment_time", nullptr}, {"/instruction", nullptr},
          {"/drug_id", nullptr}, {"/drug_package", nullptr}}},
        {"negative package", {{5, int_v(-1)}}, "1042", {{"/drug_package", -1}}},
    };
    expect_whole_table_rows(cases, item_row, map_item_medical, "item_medical", FULL_DATA);
}

TEST(ItemMedicalMapper, ColumnReadFailuresPassThrough) {
    // Two columns are broken on purpose. Each supplies the error text for its own case, and the
    // row as a whole shows that the text error at index 3 is reported before the one at index 5.
    const DbRow probe = item_row({{3, bytes_v("\x01")}, {5, float_v(7.5)}});
    // Five columns leave out index 5, the package, so the failure is a missing index and not a
    // null.
    const DbRow short_row = with(item_row(), {}, 5);
    const RowErrorCase cases[] = {
        {"NULL ITEM_ID", item_row({{0, null_v()}}), "error: Found a null value where a value was required"},
        {"NULL ITEM_ID before a broken package", item_row({{0, null_v()}, {5, float_v(7.5)}}),
         "error: Found a null value where a value was required"},
        {"binary data in INSTRUCTION", item_row({{3, bytes_v("\x01")}}), probe.opt_text(3).error().text()},
        {"a package that is no integer", item_row({{5, float_v(7.5)}}), probe.opt_i32(5).error().text()},
        {"INSTRUCTION before the package", probe, probe.opt_text(3).error().text()},
        {"missing package column", short_row, "error: This index doesn't exists"},
    };
    expect_row_errors(cases, map_item_medical);
}
