/*
 * Checks the customer price query and the mapping of its rows, without a database. Each case
 * overrides columns of one sample row and states the resulting id and the fields that differ from
 * FULL_DATA. Since the query selects no id column, the record's id is built from customer and
 * item.
 */
#include <gtest/gtest.h>

#include <vector>

#include "extract_pricing/pricing.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

DbRow price_row(const Overrides& overrides = {}) {
    // Values are in SELECT order, so override 0 is CUST_ID and 5 is ITEM_NAME.
    return with(row_of({int_v(15), int_v(1042), text_v("16.67"), text_v("18.00"), text_v("10.00"),
                        text_v("Amoksycylina 250 mg – tabletki")}),
                overrides);
}

const json FULL_DATA = json::parse(R"({
  "customer_ref": "15", "discount_pct": "10.00", "gross_price": "18.00",
  "item_name": "Amoksycylina 250 mg – tabletki", "item_ref": "1042", "net_price": "16.67"
})");

}  // namespace

TEST(CustomerPriceSql, IsTheWholeTableQuery) {
    EXPECT_EQ(CUSTOMER_PRICES_SQL,
              "SELECT CUST_ID, ITEM_ID, CAST(NET_PRICE AS VARCHAR(30)), CAST(BRT_PRICE AS VARCHAR(30)), "
              "CAST(DISCOUNT AS VARCHAR(30)), ITEM_NAME FROM CUST_PRICE");
    EXPECT_EQ(CUSTOMER_PRICES_SQL.size(), 145u);
}

TEST(CustomerPriceMapper, Rows) {
    // The id is customer, hyphen, item, and a NULL or blank part becomes empty: "-1042", "15-" or
    // just "-". Negative numbers keep their sign, so -2 and -9 give "-2--9". Outer blanks,
    // including a non-breaking space, are removed before joining.
    const RowCase cases[] = {
        {"a full row", {}, "15-1042", json::object()},
        {"NULL customer", {{0, null_v()}}, "-1042", {{"/customer_ref", nullptr}}},
        {"NULL item", {{1, null_v()}}, "15-", {{"/item_ref", nullptr}}},
        {"both NULL", {{0, null_v()}, {1, null_v()}}, "-", {{"/customer_ref", nullptr}, {"/item_ref", nullptr}}},
        {"padded text ids", {{0, text_v(" 15 ")}, {1, text_v("\t1042\u00a0")}}, "15-1042", json::object()},
        {"blank customer id", {{0, text_v("   ")}}, "-1042", {{"/customer_ref", nullptr}}},
        {"negative ids", {{0, int_v(-2)}, {1, int_v(-9)}}, "-2--9",
         {{"/customer_ref", "-2"}, {"/item_ref", "-9"}}},
        {"decimals trimmed, never reformatted",
         {{2, text_v(" 90.00 ")}, {3, text_v("110.70")}, {4, text_v("   ")}}, "15-1042",
         {{"/net_price", "90.00"}, {"/gross_price", "110.70"}, {"/discount_pct", nullptr}}},
        {"padded name with Polish letters", {{5, text_v("  Karma dla kota – łosoś  ")}}, "15-1042",
         {{"/item_name", "Karma dla kota – łosoś"}}},
        {"NULL prices and name", {{2, null_v()}, {3, null_v()}, {4, null_v()}, {5, null_v()}},
         "15-1042",
         {{"/net_price", nullptr}, {"/gross_price", nullptr}, {"/discount_pct", nullptr}, {"/item_name", nullptr}}},
    };
    // price_row is passed as a function, so that the helper can build a fresh row from the
    // overrides of each case.
    expect_whole_table_rows(cases, price_row, map_customer_price, "customer_price", FULL_DATA);
}

TEST(CustomerPriceMapper, ColumnReadFailuresPassThrough) {
    // The expected text is taken from a real failed read instead of being written out. It also
    // serves for column 5, so the message must not depend on the column.
    const DbRow probe = price_row({{1, bytes_v("\x01")}});
    // Keeping five columns leaves indexes 0 to 4, so ITEM_NAME at 5 is missing.
    const DbRow short_row = with(price_row(), {}, 5);
    const RowErrorCase cases[] = {
        {"binary data in ITEM_ID", probe, probe.opt_text(1).error().text()},
        {"binary data in ITEM_NAME", price_row({{5, bytes_v("\x01")}}), probe.opt_text(1).error().text()},
        {"missing ITEM_NAME", short_row, "error: This index doesn't exists"},
    };
    expect_row_errors(cases, map_customer_price);
}
