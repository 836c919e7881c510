#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "extract_pricing/pricing.h"
#include "support/export_helpers.h"

using namespace orlenta;
using nlohmann::json;

namespace {

DbValue null_value() { return DbValue{}; }
DbValue text_value(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Text;
    v.text = std::move(s);
    return v;
}
DbValue int_value(std::int64_t i) {
    DbValue v;
    v.kind = DbValue::Kind::Int;
    v.i = i;
    return v;
}
DbValue bytes_value(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Bytes;
    v.text = std::move(s);
    return v;
}

using Overrides = std::vector<std::pair<std::size_t, DbValue>>;

DbRow price_row(const Overrides& overrides = {}) {
    DbRow row;
    row.values = {int_value(15),        int_value(1042),     text_value("16.67"),
                  text_value("18.00"), text_value("10.00"), text_value("Amoksycylina 250 mg – tabletki")};
    for (const auto& [i, v] : overrides) row.values.at(i) = v;
    return row;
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
    struct Case {
        const char* name;
        Overrides columns;
        std::string id;
        json changes;  // pointer -> value, against FULL_DATA
    };
    const Case cases[] = {
        {"a full row", {}, "15-1042", json::object()},
        {"NULL customer", {{0, null_value()}}, "-1042", {{"/customer_ref", nullptr}}},
        {"NULL item", {{1, null_value()}}, "15-", {{"/item_ref", nullptr}}},
        {"both NULL", {{0, null_value()}, {1, null_value()}}, "-", {{"/customer_ref", nullptr}, {"/item_ref", nullptr}}},
        {"padded text ids", {{0, text_value(" 15 ")}, {1, text_value("\t1042\u00a0")}}, "15-1042", json::object()},
        {"blank customer id", {{0, text_value("   ")}}, "-1042", {{"/customer_ref", nullptr}}},
        {"negative ids", {{0, int_value(-2)}, {1, int_value(-9)}}, "-2--9",
         {{"/customer_ref", "-2"}, {"/item_ref", "-9"}}},
        {"decimals trimmed, never reformatted",
         {{2, text_value(" 90.00 ")}, {3, text_value("110.70")}, {4, text_value("   ")}}, "15-1042",
         {{"/net_price", "90.00"}, {"/gross_price", "110.70"}, {"/discount_pct", nullptr}}},
        {"padded name with Polish letters", {{5, text_value("  Karma dla kota – łosoś  ")}}, "15-1042",
         {{"/item_name", "Karma dla kota – łosoś"}}},
        {"NULL prices and name", {{2, null_value()}, {3, null_value()}, {4, null_value()}, {5, null_value()}},
         "15-1042",
         {{"/net_price", nullptr}, {"/gross_price", nullptr}, {"/discount_pct", nullptr}, {"/item_name", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_customer_price(price_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, "customer_price");
        EXPECT_EQ(m->record.source_id, c.id);
        EXPECT_FALSE(m->record.source_changed_at.has_value());
        EXPECT_FALSE(m->record.is_deleted);
        json expected = FULL_DATA;
        for (const auto& [pointer, value] : c.changes.items()) expected[json::json_pointer(pointer)] = value;
        EXPECT_EQ(m->record.data, expected);
        EXPECT_FALSE(m->mark_candidate.has_value());
    }
}

TEST(CustomerPriceMapper, ColumnReadFailuresPassThrough) {
    const DbRow probe = price_row({{1, bytes_value("\x01")}});
    DbRow short_row = price_row();
    short_row.values.resize(5);
    struct Case {
        const char* name;
        DbRow row;
        std::string expected;
    };
    const Case cases[] = {
        {"binary data in ITEM_ID", probe, probe.opt_text(1).error().text()},
        {"binary data in ITEM_NAME", price_row({{5, bytes_value("\x01")}}), probe.opt_text(1).error().text()},
        {"missing ITEM_NAME", short_row, "error: This index doesn't exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_customer_price(c.row);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.expected);
    }
}

TEST(CustomerPriceExport, LineMatchesGolden) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "customer_prices");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("customer_prices"), e.lines.size());
    const auto line = test::line_with_source_id(e.lines, "2-1040");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, test::golden("customer_prices.ndjson"));
}
