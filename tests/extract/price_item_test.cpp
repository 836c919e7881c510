#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "extract/mappers.h"
#include "extract/value_rules.h"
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

using Columns = std::vector<std::pair<std::size_t, DbValue>>;

// A row of the price-item query: ITEM_ID 7, every other column NULL, then the given columns.
DbRow item_row(const Columns& columns, std::size_t width = 30) {
    DbRow row;
    row.values.resize(width);
    row.values[0] = int_value(7);
    for (const auto& [i, v] : columns) row.values.at(i) = v;
    return row;
}

// What a mapped row puts on its line, as one JSON value to point into.
json line_of(const MappedRow& m) {
    json j{{"entity", m.record.entity},
           {"source_id", m.record.source_id},
           {"is_deleted", m.record.is_deleted},
           {"data", m.record.data}};
    if (m.record.source_changed_at) j["source_changed_at"] = *m.record.source_changed_at;
    return j;
}

// The client layer's own text for reading this value as text (NULL read as required).
std::string read_error(DbValue v) {
    DbRow row;
    row.values.push_back(std::move(v));
    auto r = row.text(0);
    return r ? std::string("(no error)") : r.error().text();
}

}  // namespace

TEST(PriceItemSql, IsTheWholeStatement) {
    EXPECT_EQ(PRICE_ITEMS_SQL.size(), 484u);
    EXPECT_TRUE(PRICE_ITEMS_SQL.starts_with("SELECT ITEM_ID, NAZWA, NAZWA_REC, "));
    EXPECT_TRUE(PRICE_ITEMS_SQL.ends_with(", CAST(TIME_CHG AS VARCHAR(30)) FROM CENNIK"));
}

TEST(PriceItemMapper, RowWithOnlyAnIdKeepsEveryKey) {
    auto m = map_price_item(item_row({}));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.entity, "price_item");
    EXPECT_EQ(m->record.source_id, "7");
    EXPECT_FALSE(m->record.is_deleted);
    EXPECT_EQ(m->record.source_changed_at, std::nullopt);
    EXPECT_EQ(m->mark_candidate, std::nullopt);
    const json expected = {
        {"name", nullptr},          {"recipe_name", nullptr},  {"fiscal_name", nullptr},
        {"group_ref", nullptr},     {"kind", "service"},       {"unit", nullptr},
        {"is_active", nullptr},     {"barcode", nullptr},      {"vat_ref", nullptr},
        {"price_net", nullptr},     {"price_gross", nullptr},  {"purchase_price", nullptr},
        {"margin_pct", nullptr},    {"currency", "PLN"},       {"manufacturer", nullptr},
        {"responsible_entity", nullptr}, {"atc_vet", nullptr}, {"vet_code", nullptr},
        {"controlled", nullptr},    {"psychotropic", nullptr}, {"narcotic", nullptr},
        {"withdrawal", {{"meat", nullptr}, {"milk", nullptr}, {"eggs", nullptr}, {"honey", nullptr}}},
        {"stock", {{"on_hand", nullptr}, {"min", nullptr}, {"max", nullptr}}},
    };
    EXPECT_EQ(m->record.data, expected);
}

TEST(PriceItemMapper, ValueRules) {
    struct Case {
        const char* what;
        Columns columns;
        const char* pointer;
        json expected;
    };
    const std::vector<Case> cases = {
        // kind from IS_TOWAR
        {"TAK", {{5, text_value("TAK")}}, "/data/kind", "goods"},
        {"tak with blanks", {{5, text_value(" tak ")}}, "/data/kind", "goods"},
        {"1", {{5, text_value("1")}}, "/data/kind", "goods"},
        {"t", {{5, text_value("t")}}, "/data/kind", "goods"},
        {"Y", {{5, text_value("Y")}}, "/data/kind", "goods"},
        {"integer 1", {{5, int_value(1)}}, "/data/kind", "goods"},
        {"NIE", {{5, text_value("NIE")}}, "/data/kind", "service"},
        {"N", {{5, text_value("N")}}, "/data/kind", "service"},
        {"0", {{5, text_value("0")}}, "/data/kind", "service"},
        {"blank", {{5, text_value("   ")}}, "/data/kind", "service"},
        {"YES", {{5, text_value("YES")}}, "/data/kind", "service"},
        // yes/no columns keep their third state
        {"active N", {{7, text_value("N")}}, "/data/is_active", false},
        {"active T", {{7, text_value("T")}}, "/data/is_active", true},
        {"active X", {{7, text_value("X")}}, "/data/is_active", nullptr},
        {"controlled", {{19, text_value("t")}}, "/data/controlled", true},
        {"psychotropic", {{20, text_value("1")}}, "/data/psychotropic", true},
        {"narcotic", {{21, text_value("f")}}, "/data/narcotic", false},
        // the maker
        {"blank PRODUCENT gives way", {{14, text_value("   ")}, {15, text_value("  Karmex  ")}}, "/data/manufacturer",
         "Karmex"},
        {"PRODUCENT wins", {{14, text_value(" Vetos ")}, {15, text_value("Karmex")}}, "/data/manufacturer", "Vetos"},
        {"unreadable WYTWORCA", {{15, bytes_value("\x01\x02")}}, "/data/manufacturer", nullptr},
        {"WYTWORCA not read when PRODUCENT given", {{14, text_value("Vetos")}, {15, bytes_value("x")}},
         "/data/manufacturer", "Vetos"},
        // texts stay texts, trimmed
        {"net price", {{10, text_value(" 12.50 ")}}, "/data/price_net", "12.50"},
        {"gross price", {{11, text_value("14.99")}}, "/data/price_gross", "14.99"},
        {"purchase price", {{12, text_value("9.10")}}, "/data/purchase_price", "9.10"},
        {"margin", {{13, text_value("-3.96")}}, "/data/margin_pct", "-3.96"},
        {"integer group reference", {{4, int_value(12)}}, "/data/group_ref", "12"},
        {"VAT reference", {{9, text_value("A ")}}, "/data/vat_ref", "A"},
        {"name", {{1, text_value("  Karma – łosoś\t")}}, "/data/name", "Karma – łosoś"},
        {"blank name", {{1, text_value(" \xC2\xA0 ")}}, "/data/name", nullptr},
        {"recipe name", {{2, text_value("Amoxicillinum")}}, "/data/recipe_name", "Amoxicillinum"},
        {"fiscal name", {{3, text_value("Amoks.")}}, "/data/fiscal_name", "Amoks."},
        {"unit", {{6, text_value("op.")}}, "/data/unit", "op."},
        {"barcode", {{8, text_value("5909990012342")}}, "/data/barcode", "5909990012342"},
        {"responsible entity", {{16, text_value("Biowet")}}, "/data/responsible_entity", "Biowet"},
        {"ATCvet", {{17, text_value("QJ01CA04")}}, "/data/atc_vet", "QJ01CA04"},
        {"vet code", {{18, text_value("VET-1")}}, "/data/vet_code", "VET-1"},
        {"withdrawal", {{22, text_value("14 dni")}, {23, text_value("4 dni")}, {24, text_value(" 0 dni ")},
                        {25, text_value("nie dotyczy")}},
         "/data/withdrawal", {{"meat", "14 dni"}, {"milk", "4 dni"}, {"eggs", "0 dni"}, {"honey", "nie dotyczy"}}},
        {"stock", {{26, text_value("48.000")}, {27, text_value("10.000")}, {28, text_value("60.000")}}, "/data/stock",
         {{"on_hand", "48.000"}, {"min", "10.000"}, {"max", "60.000"}}},
        {"currency ignores the row", {{9, text_value("EUR")}}, "/data/currency", "PLN"},
        // the id as read
        {"text id keeps its blanks", {{0, text_value(" A-1 ")}}, "/source_id", " A-1 "},
        {"negative id", {{0, int_value(-5)}}, "/source_id", "-5"},
        {"change time", {{29, text_value("2024-05-17 09:41:07.1250")}}, "/source_changed_at", "2024-05-17T09:41:07"},
    };
    for (const Case& c : cases) {
        auto m = map_price_item(item_row(c.columns));
        ASSERT_TRUE(m) << c.what << ": " << m.error();
        const json line = line_of(*m);
        const json::json_pointer ptr(c.pointer);
        ASSERT_TRUE(line.contains(ptr)) << c.what;
        EXPECT_EQ(line.at(ptr), c.expected) << c.what;
    }
}

TEST(PriceItemMapper, ChangeTimeGivesTheCandidate) {
    auto m = map_price_item(item_row({{29, text_value(" 2024-05-17 09:41:07.1250 ")}}));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->mark_candidate, "2024-05-17 09:41:07");
    EXPECT_EQ(m->record.source_changed_at, "2024-05-17T09:41:07");

    auto blank = map_price_item(item_row({{29, text_value("   ")}}));
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(blank->mark_candidate, std::nullopt);
    EXPECT_EQ(blank->record.source_changed_at, std::nullopt);
}

TEST(PriceItemMapper, ReadErrorsArePassedOn) {
    const std::string null_text = read_error(null_value());
    const std::string bytes_text = read_error(bytes_value("x"));
    const std::string index_text = DbRow{}.text(0).error().text();
    ASSERT_NE(null_text, bytes_text);

    struct Case {
        const char* what;
        DbRow row;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"NULL id", item_row({{0, null_value()}}), null_text},
        {"binary id", item_row({{0, bytes_value("x")}}), bytes_text},
        {"binary name", item_row({{1, bytes_value("x")}}), bytes_text},
        {"binary flag", item_row({{7, bytes_value("x")}}), bytes_text},
        {"binary stock", item_row({{28, bytes_value("x")}}), bytes_text},
        {"binary PRODUCENT", item_row({{14, bytes_value("x")}}), bytes_text},
        // The id is read last: a bad column before it decides the error.
        {"NULL id after a binary column", item_row({{0, null_value()}, {26, bytes_value("x")}}), bytes_text},
        // The change time is read first: a short row fails on it whatever else it holds.
        {"short row", item_row({{0, null_value()}, {1, bytes_value("x")}}, 29), index_text},
    };
    for (const Case& c : cases) {
        auto m = map_price_item(c.row);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.expected) << c.what;
    }
}

TEST(PriceItemsExport, FixtureRowsAsLines) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "price_items");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("price_items"), e.lines.size());

    EXPECT_EQ(test::line_with_source_id(e.lines, "1043"), test::golden("price_items.ndjson"));

    // A row without a change time is written all the same, without the key.
    auto undated = test::line_with_source_id(e.lines, "1044");
    ASSERT_TRUE(undated);
    EXPECT_EQ(undated->find("source_changed_at"), std::string::npos) << *undated;

    // The step's mark is the latest change time of the table, without its fraction.
    auto conn = open_connection(test::test_db().fixture_conn());
    ASSERT_TRUE(conn) << conn.error().text();
    auto cur = conn->query("SELECT CAST(MAX(TIME_CHG) AS VARCHAR(30)) FROM CENNIK");
    ASSERT_TRUE(cur) << cur.error().text();
    auto row = cur->next();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(e.report->high_water_marks.at("price_items"), trim_timestamp((*row)->opt_text(0).value()));
}
