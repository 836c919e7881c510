/*
 * Covers the stock query and map_stock, which turns a fourteen-column row into a record identified
 * by warehouse and item together. Most cases change a few columns of a complete row and patch the
 * same changes into the expected JSON. Further tests feed a row made only of NULLs, which still
 * has to give a record, and rows whose columns cannot be read.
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

// A stock row in the kinds the database delivers for the query.
DbRow stock_row(const Overrides& overrides = {}) {
    // Index 0 is the warehouse and 1 the item; 4 to 10 are quantities and costs, which the query
    // casts to text so that their decimals arrive as written; 13 is the change time.
    return with(row_of({int_v(1),              int_v(1042),         text_v("Amoksycylina 250 mg – tabletki"),
                        text_v("op."),         text_v("25.000"),    text_v("24.000"),
                        text_v("2.000"),       text_v("10.000"),    text_v("5.000"),
                        text_v("12.4000"),     text_v("12.1850"),   text_v("A-3"),
                        text_v("2025-08-31"),  text_v("2024-05-06 10:11:12.3450")}),
                overrides);
}

// Thirteen keys for fourteen columns, since the change time is kept outside the data.
const json FULL_DATA = json::parse(R"({
  "allocated": "2.000", "avg_cost": "12.1850", "close_expire": "2025-08-31", "item_ref": "1042",
  "last_cost": "12.4000", "min": "5.000", "name": "Amoksycylina 250 mg – tabletki", "on_hand": "24.000",
  "ordered": "10.000", "qty": "25.000", "shelf_ref": "A-3", "unit": "op.", "warehouse_ref": "1"
})");

}  // namespace

TEST(StockSql, IsTheExactStatement) {
    EXPECT_EQ(STOCK_SQL,
              "SELECT MAGAZYN, ITEM_ID, NAZWA, JM, CAST(QTY AS VARCHAR(30)), CAST(QTY_ONHAND AS VARCHAR(30)), "
              "CAST(QTY_ALLOC AS VARCHAR(30)), CAST(QTY_ORDERED AS VARCHAR(30)), CAST(MINIMUM AS VARCHAR(30)), "
              "CAST(LAST_COST AS VARCHAR(30)), CAST(AVG_COST AS VARCHAR(30)), SHELF_ID, "
              "CAST(CLOSE_EXPIRE AS VARCHAR(30)), CAST(TIME_CHG AS VARCHAR(30)) FROM MAGAZYN");
    EXPECT_EQ(STOCK_SQL.size(), 341u);
}

TEST(StockMapper, Rows) {
    // Ids are trimmed before they are joined, so "  MG-2 " and 1042 give "MG-2-1042". A blank or
    // NULL part is left empty and its reference becomes null, but the hyphen remains: "1-" or
    // "-1042". Quantities are trimmed yet never turned into numbers, so "-3.000" keeps its zeros,
    // and an integer shelf 7 becomes the text "7".
    const RowCase cases[] = {
        {"a full row", {}, "1-1042", json::object()},
        {"NULL warehouse", {{0, null_v()}}, "-1042", {{"/warehouse_ref", nullptr}}},
        {"NULL item", {{1, null_v()}}, "1-", {{"/item_ref", nullptr}}},
        {"padded warehouse text", {{0, text_v("  MG-2 ")}}, "MG-2-1042", {{"/warehouse_ref", "MG-2"}}},
        {"blank item text", {{1, text_v(" \t ")}}, "1-", {{"/item_ref", nullptr}}},
        {"negative ids", {{0, int_v(-1)}, {1, int_v(-5)}}, "-1--5",
         {{"/warehouse_ref", "-1"}, {"/item_ref", "-5"}}},
        {"padded and blank texts", {{2, text_v(" Karma – łosoś ")}, {3, text_v("   ")}, {11, text_v("  K-1  ")}},
         "1-1042", {{"/name", "Karma – łosoś"}, {"/unit", nullptr}, {"/shelf_ref", "K-1"}}},
        {"quantities trimmed, negatives and zeros kept as text",
         {{4, text_v(" -3.000 ")}, {5, text_v("0.000")}, {6, text_v("   ")}, {7, null_v()}},
         "1-1042", {{"/qty", "-3.000"}, {"/on_hand", "0.000"}, {"/allocated", nullptr}, {"/ordered", nullptr}}},
        {"costs and minimum NULL", {{8, null_v()}, {9, null_v()}, {10, null_v()}}, "1-1042",
         {{"/min", nullptr}, {"/last_cost", nullptr}, {"/avg_cost", nullptr}}},
        {"integer shelf and blank expiry", {{11, int_v(7)}, {12, text_v(" ")}}, "1-1042",
         {{"/shelf_ref", "7"}, {"/close_expire", nullptr}}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_stock(stock_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, "stock");
        EXPECT_EQ(m->record.source_id, c.id);
        // No case here overrides index 13, so one fixed change time fits them all.
        EXPECT_EQ(m->record.source_changed_at, "2024-05-06T10:11:12");
        EXPECT_EQ(m->mark_candidate, "2024-05-06 10:11:12");
        EXPECT_FALSE(m->record.is_deleted);
        const json expected = patched(FULL_DATA, c.changes);
        EXPECT_EQ(m->record.data, expected);
    }
}

// Nothing in the row is required: without warehouse and item the id shrinks to the bare hyphen.
TEST(StockMapper, RowOfNullsIsStillARecord) {
    DbRow row = null_row(14);
    auto m = map_stock(row);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.source_id, "-");
    EXPECT_FALSE(m->record.source_changed_at.has_value());
    EXPECT_FALSE(m->mark_candidate.has_value());
    json expected = FULL_DATA;
    // Keeps every key and empties its value, so the comparison demands explicit nulls and would
    // fail on omitted keys.
    for (auto& el : expected.items()) el.value() = nullptr;
    EXPECT_EQ(m->record.data, expected);

    // Only the change time is replaced; spaces must count as no time, not as an unreadable one.
    row.values[13] = text_v("   ");
    m = map_stock(row);
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->record.source_changed_at.has_value());
    EXPECT_FALSE(m->mark_candidate.has_value());
}

TEST(StockMapper, ColumnReadFailuresPassThrough) {
    // The broken item id doubles as the source of the expected conversion text, which the cases
    // for indexes 12 and 13 share.
    const DbRow probe = stock_row({{1, bytes_v("\x01")}});
    const std::string conversion = probe.opt_text(1).error().text();
    // Thirteen columns drop index 13, while the name at index 2 is broken as well. The index error
    // wins only if the change time is read earlier.
    const DbRow short_row = with(stock_row({{2, bytes_v("\x01")}}), {}, 13);
    const RowErrorCase cases[] = {
        {"binary data in ITEM_ID", probe, conversion},
        {"binary data in CLOSE_EXPIRE", stock_row({{12, bytes_v("\x01")}}), conversion},
        {"binary data in TIME_CHG", stock_row({{13, bytes_v("\x01")}}), conversion},
        {"the change time is read before the name", short_row, "error: This index doesn't exists"},
    };
    expect_row_errors(cases, map_stock);
}
