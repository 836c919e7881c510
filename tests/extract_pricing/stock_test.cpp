#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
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

// A stock row in the kinds the database delivers for the query.
DbRow stock_row(const Overrides& overrides = {}) {
    DbRow row;
    row.values = {int_value(1),           int_value(1042),        text_value("Amoksycylina 250 mg – tabletki"),
                  text_value("op."),      text_value("25.000"),   text_value("24.000"),
                  text_value("2.000"),    text_value("10.000"),   text_value("5.000"),
                  text_value("12.4000"),  text_value("12.1850"),  text_value("A-3"),
                  text_value("2025-08-31"), text_value("2024-05-06 10:11:12.3450")};
    for (const auto& [i, v] : overrides) row.values.at(i) = v;
    return row;
}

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
    struct Case {
        const char* name;
        Overrides columns;
        std::string id;
        json changes;  // pointer -> value, against FULL_DATA
    };
    const Case cases[] = {
        {"a full row", {}, "1-1042", json::object()},
        {"NULL warehouse", {{0, null_value()}}, "-1042", {{"/warehouse_ref", nullptr}}},
        {"NULL item", {{1, null_value()}}, "1-", {{"/item_ref", nullptr}}},
        {"padded warehouse text", {{0, text_value("  MG-2 ")}}, "MG-2-1042", {{"/warehouse_ref", "MG-2"}}},
        {"blank item text", {{1, text_value(" \t ")}}, "1-", {{"/item_ref", nullptr}}},
        {"negative ids", {{0, int_value(-1)}, {1, int_value(-5)}}, "-1--5",
         {{"/warehouse_ref", "-1"}, {"/item_ref", "-5"}}},
        {"padded and blank texts", {{2, text_value(" Karma – łosoś ")}, {3, text_value("   ")}, {11, text_value("  K-1  ")}},
         "1-1042", {{"/name", "Karma – łosoś"}, {"/unit", nullptr}, {"/shelf_ref", "K-1"}}},
        {"quantities trimmed, negatives and zeros kept as text",
         {{4, text_value(" -3.000 ")}, {5, text_value("0.000")}, {6, text_value("   ")}, {7, null_value()}},
         "1-1042", {{"/qty", "-3.000"}, {"/on_hand", "0.000"}, {"/allocated", nullptr}, {"/ordered", nullptr}}},
        {"costs and minimum NULL", {{8, null_value()}, {9, null_value()}, {10, null_value()}}, "1-1042",
         {{"/min", nullptr}, {"/last_cost", nullptr}, {"/avg_cost", nullptr}}},
        {"integer shelf and blank expiry", {{11, int_value(7)}, {12, text_value(" ")}}, "1-1042",
         {{"/shelf_ref", "7"}, {"/close_expire", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_stock(stock_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, "stock");
        EXPECT_EQ(m->record.source_id, c.id);
        EXPECT_EQ(m->record.source_changed_at, "2024-05-06T10:11:12");
        EXPECT_EQ(m->mark_candidate, "2024-05-06 10:11:12");
        EXPECT_FALSE(m->record.is_deleted);
        json expected = FULL_DATA;
        for (const auto& [pointer, value] : c.changes.items()) expected[json::json_pointer(pointer)] = value;
        EXPECT_EQ(m->record.data, expected);
    }
}

TEST(StockMapper, RowOfNullsIsStillARecord) {
    DbRow row;
    row.values.assign(14, null_value());
    auto m = map_stock(row);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.source_id, "-");
    EXPECT_FALSE(m->record.source_changed_at.has_value());
    EXPECT_FALSE(m->mark_candidate.has_value());
    json expected = FULL_DATA;
    for (auto& el : expected.items()) el.value() = nullptr;
    EXPECT_EQ(m->record.data, expected);

    row.values[13] = text_value("   ");
    m = map_stock(row);
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->record.source_changed_at.has_value());
    EXPECT_FALSE(m->mark_candidate.has_value());
}

TEST(StockMapper, ColumnReadFailuresPassThrough) {
    const DbRow probe = stock_row({{1, bytes_value("\x01")}});
    const std::string conversion = probe.opt_text(1).error().text();
    DbRow short_row = stock_row({{2, bytes_value("\x01")}});
    short_row.values.resize(13);
    struct Case {
        const char* name;
        DbRow row;
        std::string expected;
    };
    const Case cases[] = {
        {"binary data in ITEM_ID", probe, conversion},
        {"binary data in CLOSE_EXPIRE", stock_row({{12, bytes_value("\x01")}}), conversion},
        {"binary data in TIME_CHG", stock_row({{13, bytes_value("\x01")}}), conversion},
        {"the change time is read before the name", short_row, "error: This index doesn't exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_stock(c.row);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.expected);
    }
}

TEST(StockExport, LineMatchesGolden) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "stock");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("stock"), e.lines.size());
    EXPECT_EQ(e.report->high_water_marks.at("stock"), "2024-06-12 11:11:11");
    const auto line = test::line_with_source_id(e.lines, "1-1043");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, test::golden("stock.ndjson"));
}

TEST(StockExport, IncrementalRunReadsOnlyLaterChanges) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    test::FakeApp app;
    ExtractConfig cfg = test::export_config(dir.path, {"stock"}, "incremental");
    cfg.high_water = std::map<std::string, std::string>{{"stock", "2024-05-17 09:41:07"}};
    auto report = run_extraction_job(app, cfg);
    ASSERT_TRUE(report) << report.error();
    ASSERT_TRUE(report->errors.empty()) << report->errors.front();
    std::vector<std::string> ids;
    for (const auto& l : test::file_lines(dir.path / "stock.ndjson")) ids.push_back(json::parse(l)["source_id"]);
    std::sort(ids.begin(), ids.end());
    // 1-1043 changed within the mark's second, after it: read again. 1-1042 is older and the
    // row without a warehouse or an item has no change time.
    EXPECT_EQ(ids, (std::vector<std::string>{"-1045", "1-1043", "2-1042"}));
    EXPECT_EQ(report->counts.at("stock"), 3u);
    EXPECT_EQ(report->high_water_marks.at("stock"), "2024-06-12 11:11:11");
}
