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

DbRow dosing_row(const Overrides& overrides = {}) {
    DbRow row;
    row.values = {int_value(1042), int_value(3), text_value("1/4 tabletki co 12 godzin"), text_value("12.5000"),
                  text_value("2024-05-06 10:11:12.3450")};
    for (const auto& [i, v] : overrides) row.values.at(i) = v;
    return row;
}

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
        std::string id;
        json changes;  // pointer -> value, against FULL_DATA
        std::optional<std::string> changed_at = "2024-05-06T10:11:12";
        std::optional<std::string> mark = "2024-05-06 10:11:12";
    };
    const Case cases[] = {
        {"a full row", {}, "1042-3", json::object()},
        {"NULL species", {{1, null_value()}}, "1042-", {{"/species_ref", nullptr}}},
        {"NULL item", {{0, null_value()}}, "-3", {{"/item_ref", nullptr}}},
        {"padded text ids", {{0, text_value(" 1042 ")}, {1, text_value("\u00a03\t")}}, "1042-3", json::object()},
        {"blank item text", {{0, text_value("   ")}}, "-3", {{"/item_ref", nullptr}}},
        {"negative ids", {{0, int_value(-1)}, {1, int_value(-2)}}, "-1--2", {{"/item_ref", "-1"}, {"/species_ref", "-2"}}},
        {"padded dose, Polish letters kept", {{2, text_value("  wg zaleceń – domięśniowo \r\n")}}, "1042-3",
         {{"/dose", "wg zaleceń – domięśniowo"}}},
        {"blank dose", {{2, text_value("   ")}}, "1042-3", {{"/dose", nullptr}}},
        {"dose per kg trimmed, never reformatted", {{3, text_value(" -0.0500 ")}}, "1042-3", {{"/dose_per_kg", "-0.0500"}}},
        {"NULL dose and dose per kg", {{2, null_value()}, {3, null_value()}}, "1042-3",
         {{"/dose", nullptr}, {"/dose_per_kg", nullptr}}},
        {"NULL change time", {{4, null_value()}}, "1042-3", json::object(), std::nullopt, std::nullopt},
        {"blank change time", {{4, text_value(" ")}}, "1042-3", json::object(), std::nullopt, std::nullopt},
        {"every column NULL",
         {{0, null_value()}, {1, null_value()}, {2, null_value()}, {3, null_value()}, {4, null_value()}}, "-",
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
        json expected = FULL_DATA;
        for (const auto& [pointer, value] : c.changes.items()) expected[json::json_pointer(pointer)] = value;
        EXPECT_EQ(m->record.data, expected);
    }
}

TEST(ItemDosingMapper, ColumnReadFailuresPassThrough) {
    const DbRow probe = dosing_row({{0, bytes_value("\x01")}});
    const std::string conversion = probe.opt_text(0).error().text();
    DbRow short_row = dosing_row({{2, bytes_value("\x01")}});
    short_row.values.resize(4);
    struct Case {
        const char* name;
        DbRow row;
        std::string expected;
    };
    const Case cases[] = {
        {"binary data in ITEM_ID", probe, conversion},
        {"binary data in DAWKA", dosing_row({{2, bytes_value("\x01")}}), conversion},
        {"binary data in DAWKA_KGMC", dosing_row({{3, bytes_value("\x01")}}), conversion},
        {"the change time is read before the dose", short_row, "error: This index doesn't exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_item_dosing(c.row);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.expected);
    }
}

TEST(ItemDosingExport, LineMatchesGolden) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "item_dosing");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("item_dosing"), e.lines.size());
    EXPECT_EQ(e.report->high_water_marks.at("item_dosing"), "2024-06-12 11:11:11");
    const auto line = test::line_with_source_id(e.lines, "1045-3");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, test::golden("item_dosing.ndjson"));
}

TEST(ItemDosingExport, IncrementalRunReadsOnlyLaterChanges) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    test::FakeApp app;
    ExtractConfig cfg = test::export_config(dir.path, {"item_dosing"}, "incremental");
    // 1042-1 changed exactly at the mark and is not read again; rows without a change time never are.
    cfg.high_water = std::map<std::string, std::string>{{"item_dosing", "2024-02-01 12:00:00"}};
    auto report = run_extraction_job(app, cfg);
    ASSERT_TRUE(report) << report.error();
    ASSERT_TRUE(report->errors.empty()) << report->errors.front();
    std::vector<std::string> ids;
    for (const auto& l : test::file_lines(dir.path / "item_dosing.ndjson")) ids.push_back(json::parse(l)["source_id"]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1042-2", "1045-3"}));
    EXPECT_EQ(report->counts.at("item_dosing"), 2u);
    EXPECT_EQ(report->high_water_marks.at("item_dosing"), "2024-06-12 11:11:11");
}
