/*
 * Checks how map_price_tier folds a flat 23-column price row into one record with a list of
 * levels. The tests pin the query text, the rule for which levels appear, the handling of id, base
 * price and change time, and the order of reads when columns fail. The last test runs a real
 * export against the test database and looks at one item's line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_pricing/pricing.h"
#include "support/export_helpers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// Item 1042 with a base price, every level empty and a change time; cases fill in what they test.
DbRow tier_row(const Overrides& overrides = {}) {
    // Level n has its margin at index 2n and its price at 2n + 1, so level 3 uses 6 and 7, and
    // level 10 uses 20 and 21. Index 22, right after the last pair, is the change time.
    const Overrides filled = {{0, int_v(1042)}, {1, text_v("12.40")}, {22, text_v("2024-05-06 10:11:12.3450")}};
    // Overrides go on last, so a case can also replace the three filled columns.
    return with(null_row(23, filled), overrides);
}

// Passing nullptr yields a key with a JSON null, which is how a half-filled level is expected to
// look.
json level(int n, json margin, json price) { return {{"level", n}, {"margin_pct", margin}, {"price", price}}; }

}  // namespace

TEST(PriceTierSql, IsTheExactStatement) {
    EXPECT_EQ(PRICE_TIERS_SQL,
              "SELECT ITEM_ID, CAST(BASE_PRICE AS VARCHAR(30)), CAST(MARZA1 AS VARCHAR(30)), CAST(CENA1 AS VARCHAR(30)), "
              "CAST(MARZA2 AS VARCHAR(30)), CAST(CENA2 AS VARCHAR(30)), CAST(MARZA3 AS VARCHAR(30)), "
              "CAST(CENA3 AS VARCHAR(30)), CAST(MARZA4 AS VARCHAR(30)), CAST(CENA4 AS VARCHAR(30)), "
              "CAST(MARZA5 AS VARCHAR(30)), CAST(CENA5 AS VARCHAR(30)), CAST(MARZA6 AS VARCHAR(30)), "
              "CAST(CENA6 AS VARCHAR(30)), CAST(MARZA7 AS VARCHAR(30)), CAST(CENA7 AS VARCHAR(30)), "
              "CAST(MARZA8 AS VARCHAR(30)), CAST(CENA8 AS VARCHAR(30)), CAST(MARZA9 AS VARCHAR(30)), "
              "CAST(CENA9 AS VARCHAR(30)), CAST(MARZA10 AS VARCHAR(30)), CAST(CENA10 AS VARCHAR(30)), "
              "CAST(TIME_CHG AS VARCHAR(30)) FROM CENY");
    EXPECT_EQ(PRICE_TIERS_SQL.size(), 660u);
}

TEST(PriceTierMapper, Levels) {
    struct Case {
        const char* name;
        Overrides columns;
        json tiers;
    };
    // A level is listed when its margin or its price has text after trimming, and the missing half
    // becomes null. Zero counts as a value: "0.00" and "0" give level 2. Levels left out do not
    // shift the others, so filling pairs 2 and 7 gives numbers 2 and 7, not 1 and 2. With nothing
    // filled the result is an empty array, not null.
    const Case cases[] = {
        {"no level filled", {}, json::array()},
        {"every level NULL or blank",
         {{2, text_v("  ")}, {3, text_v("")}, {8, text_v("\t")}, {21, text_v("\u00a0")}},
         json::array()},
        {"a price without a margin", {{6, null_v()}, {7, text_v("12.50")}},
         json::array({level(3, nullptr, "12.50")})},
        {"a margin without a price", {{2, text_v("25.00")}, {3, text_v("   ")}},
         json::array({level(1, "25.00", nullptr)})},
        {"gaps keep their numbers", {{5, text_v("11.38")}, {14, text_v("30.00")}, {15, text_v("15.00")}},
         json::array({level(2, nullptr, "11.38"), level(7, "30.00", "15.00")})},
        {"level 10 is the last pair", {{20, text_v("50.00")}, {21, text_v("120.00")}},
         json::array({level(10, "50.00", "120.00")})},
        {"values trimmed, negatives and zeros kept as text",
         {{2, text_v(" -5.00 ")}, {3, text_v(" 15.00 ")}, {4, text_v("0.00")}, {5, text_v("0")}},
         json::array({level(1, "-5.00", "15.00"), level(2, "0.00", "0")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_price_tier(tier_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        // The whole object is compared, so item_ref and base_price must stay untouched by whatever
        // the levels hold.
        EXPECT_EQ(m->record.data, json({{"base_price", "12.40"}, {"item_ref", "1042"}, {"tiers", c.tiers}}));
    }
}

TEST(PriceTierMapper, IdBasePriceAndChangeTime) {
    struct Case {
        const char* name;
        Overrides columns;
        std::string id;
        json base_price;
        std::optional<std::string> changed_at;
        std::optional<std::string> mark;
    };
    // The id is the one text that is not trimmed: " A-12 " stays padded while " 9.10 " becomes
    // "9.10". A blank base price or change time counts as NULL, and neither stops the row from
    // being mapped.
    const Case cases[] = {
        {"integer id", {}, "1042", "12.40", "2024-05-06T10:11:12", "2024-05-06 10:11:12"},
        {"negative id", {{0, int_v(-7)}}, "-7", "12.40", "2024-05-06T10:11:12", "2024-05-06 10:11:12"},
        {"text id kept as read", {{0, text_v(" A-12 ")}}, " A-12 ", "12.40", "2024-05-06T10:11:12",
         "2024-05-06 10:11:12"},
        {"padded base price", {{1, text_v(" 9.10 ")}}, "1042", "9.10", "2024-05-06T10:11:12",
         "2024-05-06 10:11:12"},
        {"blank base price", {{1, text_v("   ")}}, "1042", nullptr, "2024-05-06T10:11:12", "2024-05-06 10:11:12"},
        {"NULL base price", {{1, null_v()}}, "1042", nullptr, "2024-05-06T10:11:12", "2024-05-06 10:11:12"},
        {"NULL change time", {{22, null_v()}}, "1042", "12.40", std::nullopt, std::nullopt},
        {"blank change time", {{22, text_v("  ")}}, "1042", "12.40", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_price_tier(tier_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, "price_tier");
        EXPECT_EQ(m->record.source_id, c.id);
        EXPECT_EQ(m->record.data.at("item_ref"), c.id);
        // Reading with at() throws on an absent key, so the null cases pass only if base_price is
        // present and holds null.
        EXPECT_EQ(m->record.data.at("base_price"), c.base_price);
        EXPECT_EQ(m->record.source_changed_at, c.changed_at);
        EXPECT_EQ(m->mark_candidate, c.mark);
        EXPECT_FALSE(m->record.is_deleted);
        // The three keys are item_ref, base_price and tiers; this fails if the mapper starts
        // adding another.
        EXPECT_EQ(m->record.data.size(), 3u);
    }
}

TEST(PriceTierMapper, ColumnReadFailuresPassThrough) {
    // Index 9 is 2 * 4 + 1, the price of level 4.
    const DbRow probe = tier_row({{9, bytes_v("\x01")}});
    const std::string conversion = probe.opt_text(9).error().text();
    // Index 22 is cut off and the base price is broken too, so the index error shows that the
    // change time is read first.
    const DbRow short_row = with(tier_row({{1, bytes_v("\x01")}}), {}, 22);
    const RowErrorCase cases[] = {
        {"NULL ITEM_ID", tier_row({{0, null_v()}}), "error: Found a null value where a value was required"},
        {"NULL ITEM_ID is read before a broken price", tier_row({{0, null_v()}, {9, bytes_v("\x01")}}),
         "error: Found a null value where a value was required"},
        {"binary data in ITEM_ID", tier_row({{0, bytes_v("\x01")}}), conversion},
        {"binary data in a price", probe, conversion},
        {"binary data in the base price", tier_row({{1, bytes_v("\x01")}}), conversion},
        {"the change time is read before the base price", short_row, "error: This index doesn't exists"},
    };
    expect_row_errors(cases, map_price_tier);
}

// Item 1043 fills only the second and the seventh pair; the levels keep their numbers.
TEST(PriceTierExport, LevelsOfAFixtureItemKeepTheirNumbers) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "price_tiers");
    ASSERT_TRUE(e.report) << e.report.error();
    // The message is built only when the check fails, so front() is not called on an empty list.
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    const auto line = test::line_with_source_id(e.lines, "1043");
    // The pointer-like result must be checked before the next statement reads through it.
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["data"]["tiers"], json::array({level(2, "25.00", "11.38"), level(7, nullptr, "15.00")}));
}
