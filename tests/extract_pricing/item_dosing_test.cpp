/*
 * Pins the dosing query to its exact text and checks how map_item_dosing turns one five-column row
 * into a record. Cases start from a complete row, override single columns by index, and compare
 * with the complete JSON after patching in the case's changes. A separate test breaks columns and
 * expects the reader's own error text back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_pricing/pricing.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// Indexes in an override follow the SELECT order: 0 item, 1 species, 2 dose, 3 dose per kg, 4
// change time.
DbRow dosing_row(const Overrides& overrides = {}) {
    return with(row_of({int_v(1042), int_v(3), text_v("1/4 tabletki co 12 godzin"), text_v("12.5000"),
                        text_v("2024-05-06 10:11:12.3450")}), overrides);
}

// The ids are text here although the row holds integers. The change time is absent, because it
// goes into source_changed_at and the mark.
const json FULL_DATA = json::parse(R"({
  "dose": "1/4 tabletki co 12 godzin", "dose_per_kg": "12.5000", "item_ref": "1042", "species_ref": "3"
})");

}  // namespace

TEST(ItemDosingSql, IsTheExactStatement) {
    EXPECT_EQ(ITEM_DOSING_SQL,
              "SELECT ITEM_ID, GATUNEK_ID, DAWKA, CAST(DAWKA_KGMC AS VARCHAR(30)), CAST(TIME_CHG AS VARCHAR(30)) "
              "FROM DAWKIITM");
    EXPECT_EQ(ITEM_DOSING_SQL.size(), 111u);
}

TEST(ItemDosingMapper, Rows) {
    struct Case {
        const char* name;
        Overrides columns;
        // Item and species joined by a hyphen that stays when a part is missing: no species gives
        // "1042-", neither gives "-", and -1 with -2 gives "-1--2".
        std::string id;
        json changes;  // pointer -> value, against FULL_DATA
        // Both defaults come from the row's 10:11:12.3450 with the fraction dropped; only the
        // record's form has the T.
        std::optional<std::string> changed_at = "2024-05-06T10:11:12";
        std::optional<std::string> mark = "2024-05-06 10:11:12";
    };
    const Case cases[] = {
        {"a full row", {}, "1042-3", json::object()},
        {"NULL species", {{1, null_v()}}, "1042-", {{"/species_ref", nullptr}}},
        {"NULL item", {{0, null_v()}}, "-3", {{"/item_ref", nullptr}}},
        {"padded text ids", {{0, text_v(" 1042 ")}, {1, text_v("\u00a03\t")}}, "1042-3", json::object()},
        {"blank item text", {{0, text_v("   ")}}, "-3", {{"/item_ref", nullptr}}},
        {"negative ids", {{0, int_v(-1)}, {1, int_v(-2)}}, "-1--2", {{"/item_ref", "-1"}, {"/species_ref", "-2"}}},
        {"padded dose, Polish letters kept", {{2, text_v("  wg zaleceń – domięśniowo \r\n")}}, "1042-3",
         {{"/dose", "wg zaleceń – domięśniowo"}}},
        {"blank dose", {{2, text_v("   ")}}, "1042-3", {{"/dose", nullptr}}},
        {"dose per kg trimmed, never reformatted", {{3, text_v(" -0.0500 ")}}, "1042-3", {{"/dose_per_kg", "-0.0500"}}},
        {"NULL dose and dose per kg", {{2, null_v()}, {3, null_v()}}, "1042-3",
         {{"/dose", nullptr}, {"/dose_per_kg", nullptr}}},
        {"NULL change time", {{4, null_v()}}, "1042-3", json::object(), std::nullopt, std::nullopt},
        {"blank change time", {{4, text_v(" ")}}, "1042-3", json::object(), std::nullopt, std::nullopt},
        {"every column NULL",
         {{0, null_v()}, {1, null_v()}, {2, null_v()}, {3, null_v()}, {4, null_v()}}, "-",
         {{"/item_ref", nullptr}, {"/species_ref", nullptr}, {"/dose", nullptr}, {"/dose_per_kg", nullptr}},
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_item_dosing(dosing_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, "item_dosing");
        EXPECT_EQ(m->record.source_id, c.id);
        EXPECT_EQ(m->record.source_changed_at, c.changed_at);
        EXPECT_EQ(m->mark_candidate, c.mark);
        EXPECT_FALSE(m->record.is_deleted);
        const json expected = patched(FULL_DATA, c.changes);
        // Comparing whole objects also catches a key that is missing or added.
        EXPECT_EQ(m->record.data, expected);
    }
}

TEST(ItemDosingMapper, ColumnReadFailuresPassThrough) {
    const DbRow probe = dosing_row({{0, bytes_v("\x01")}});
    // The expected text comes from the reader itself, so the test holds if its wording changes.
    const std::string conversion = probe.opt_text(0).error().text();
    // Cut to four columns, the row lacks index 4 and also has a broken dose; getting the index
    // error proves which one is read first.
    const DbRow short_row = with(dosing_row({{2, bytes_v("\x01")}}), {}, 4);
    const RowErrorCase cases[] = {
        {"binary data in ITEM_ID", probe, conversion},
        {"binary data in DAWKA", dosing_row({{2, bytes_v("\x01")}}), conversion},
        {"binary data in DAWKA_KGMC", dosing_row({{3, bytes_v("\x01")}}), conversion},
        {"the change time is read before the dose", short_row, "error: This index doesn't exists"},
    };
    expect_row_errors(cases, map_item_dosing);
}
