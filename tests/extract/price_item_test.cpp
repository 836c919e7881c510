/*
 * Checks the path of a price item from the SQL statement through map_price_item to the exported
 * line. Most tests build a row in memory, where a column is known by its position in the select
 * list, and look at the mapped record or at the error text. The last one runs the export on the
 * fixture database and compares a line with the golden file and the step's mark with the table.
 * The statement and the column numbers used here belong together: moving a column in one changes
 * the meaning of the other.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "extract/mappers.h"
#include "extract/value_rules.h"
#include "support/export_helpers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// A row of the price-item query: ITEM_ID 7, every other column NULL, then the given columns.
DbRow item_row(const Overrides& columns, std::size_t width = 30) {
    // The given columns are applied last, so a test can also replace the id in column 0. The
    // default width of 30 matches the select list, positions 0 to 29; a smaller width drops
    // columns from the end.
    return with(null_row(width, {{0, int_v(7)}}), columns);
}

// What a mapped row puts on its line, as one JSON value to point into.
json line_of(const MappedRow& m) {
    // An object to search by pointer, not the bytes of the line, so key order plays no part in it.
    json j{{"entity", m.record.entity},
           {"source_id", m.record.source_id},
           {"is_deleted", m.record.is_deleted},
           {"data", m.record.data}};
    // The key is left out when there is no change time, as on the exported line, so a pointer to
    // it then finds nothing.
    if (m.record.source_changed_at) j["source_changed_at"] = *m.record.source_changed_at;
    return j;
}

// The client layer's own text for reading this value as text (NULL read as required).
std::string read_error(DbValue v) {
    // Wraps the value in a row of one column. A value that can be read gives "(no error)", so a
    // wrong choice of value shows up as that text.
    auto r = row_of({std::move(v)}).text(0);
    return r ? std::string("(no error)") : r.error().text();
}

}  // namespace

TEST(PriceItemSql, IsTheWholeStatement) {
    // The neighbouring literals join into one string. The order is what matters most: IS_TOWAR
    // must stay at position 5 and TIME_CHG at 29, or the mapper would read other columns. Amounts
    // and the change time are cast to VARCHAR and so arrive as text, which keeps digits such as
    // the last zero of 12.50.
    const std::string_view expected =
        "SELECT ITEM_ID, NAZWA, NAZWA_REC, FISCAL_NAME, GROUP_ID, IS_TOWAR, JM, IS_ACTIVE, BARCODE, VAT_CODE, "
        "CAST(CENA_SPRZ AS VARCHAR(30)), CAST(CENA_SPRZ_BRT AS VARCHAR(30)), CAST(CENA_ZAK AS VARCHAR(30)), "
        "CAST(MARZA AS VARCHAR(30)), PRODUCENT, WYTWORCA, PODMIOT_ODP, ATCVET, VET_CODE, CONTROLLED, PSYCHO, "
        "VENENA, KARENCJA, KARENCJA2, KAR_JAJA, KAR_MIOD, CAST(QTY_ONHAND AS VARCHAR(30)), "
        "CAST(MINIMUM AS VARCHAR(30)), CAST(STAN_MAX AS VARCHAR(30)), CAST(TIME_CHG AS VARCHAR(30)) FROM CENNIK";
    EXPECT_EQ(PRICE_ITEMS_SQL, expected);
    EXPECT_EQ(PRICE_ITEMS_SQL.size(), 484u);
}

TEST(PriceItemMapper, RowWithOnlyAnIdKeepsEveryKey) {
    // NULL columns keep their keys with a null value. Two keys differ: kind is service because a
    // NULL IS_TOWAR is not a yes, and currency is PLN without any column behind it.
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
    // One rule per case: the columns laid over the basic row, a JSON pointer into the value from
    // line_of, and what must be found there.
    struct Case {
        const char* what;
        Overrides columns;
        const char* pointer;
        json expected;
    };
    // The same yes/no reading ends differently by column. For kind, whatever is not a recognised
    // yes becomes service, so YES and a blank do too; is_active and the other flags keep null for
    // a text they do not know. The maker is PRODUCENT, or WYTWORCA when that is blank, and an
    // unreadable WYTWORCA gives null instead of an error. Texts lose their outer blanks, including
    // the no-break space, but the id keeps them.
    const std::vector<Case> cases = {
        // kind from IS_TOWAR
        {"TAK", {{5, text_v("TAK")}}, "/data/kind", "goods"},
        {"tak with blanks", {{5, text_v(" tak ")}}, "/data/kind", "goods"},
        {"1", {{5, text_v("1")}}, "/data/kind", "goods"},
        {"t", {{5, text_v("t")}}, "/data/kind", "goods"},
        {"Y", {{5, text_v("Y")}}, "/data/kind", "goods"},
        {"integer 1", {{5, int_v(1)}}, "/data/kind", "goods"},
        {"NIE", {{5, text_v("NIE")}}, "/data/kind", "service"},
        {"N", {{5, text_v("N")}}, "/data/kind", "service"},
        {"0", {{5, text_v("0")}}, "/data/kind", "service"},
        {"blank", {{5, text_v("   ")}}, "/data/kind", "service"},
        {"YES", {{5, text_v("YES")}}, "/data/kind", "service"},
        // yes/no columns keep their third state
        {"active N", {{7, text_v("N")}}, "/data/is_active", false},
        {"active T", {{7, text_v("T")}}, "/data/is_active", true},
        {"active X", {{7, text_v("X")}}, "/data/is_active", nullptr},
        {"controlled", {{19, text_v("t")}}, "/data/controlled", true},
        {"psychotropic", {{20, text_v("1")}}, "/data/psychotropic", true},
        {"narcotic", {{21, text_v("f")}}, "/data/narcotic", false},
        // the maker
        {"blank PRODUCENT gives way", {{14, text_v("   ")}, {15, text_v("  Karmex  ")}}, "/data/manufacturer",
         "Karmex"},
        {"PRODUCENT wins", {{14, text_v(" Vetos ")}, {15, text_v("Karmex")}}, "/data/manufacturer", "Vetos"},
        {"unreadable WYTWORCA", {{15, bytes_v("\x01\x02")}}, "/data/manufacturer", nullptr},
        {"WYTWORCA not read when PRODUCENT given", {{14, text_v("Vetos")}, {15, bytes_v("x")}},
         "/data/manufacturer", "Vetos"},
        // texts stay texts, trimmed
        {"net price", {{10, text_v(" 12.50 ")}}, "/data/price_net", "12.50"},
        {"gross price", {{11, text_v("14.99")}}, "/data/price_gross", "14.99"},
        {"purchase price", {{12, text_v("9.10")}}, "/data/purchase_price", "9.10"},
        {"margin", {{13, text_v("-3.96")}}, "/data/margin_pct", "-3.96"},
        {"integer group reference", {{4, int_v(12)}}, "/data/group_ref", "12"},
        {"VAT reference", {{9, text_v("A ")}}, "/data/vat_ref", "A"},
        {"name", {{1, text_v("  Karma – łosoś\t")}}, "/data/name", "Karma – łosoś"},
        {"blank name", {{1, text_v(" \xC2\xA0 ")}}, "/data/name", nullptr},
        {"recipe name", {{2, text_v("Amoxicillinum")}}, "/data/recipe_name", "Amoxicillinum"},
        {"fiscal name", {{3, text_v("Amoks.")}}, "/data/fiscal_name", "Amoks."},
        {"unit", {{6, text_v("op.")}}, "/data/unit", "op."},
        {"barcode", {{8, text_v("5909990012342")}}, "/data/barcode", "5909990012342"},
        {"responsible entity", {{16, text_v("Biowet")}}, "/data/responsible_entity", "Biowet"},
        {"ATCvet", {{17, text_v("QJ01CA04")}}, "/data/atc_vet", "QJ01CA04"},
        {"vet code", {{18, text_v("VET-1")}}, "/data/vet_code", "VET-1"},
        {"withdrawal", {{22, text_v("14 dni")}, {23, text_v("4 dni")}, {24, text_v(" 0 dni ")},
                        {25, text_v("nie dotyczy")}},
         "/data/withdrawal", {{"meat", "14 dni"}, {"milk", "4 dni"}, {"eggs", "0 dni"}, {"honey", "nie dotyczy"}}},
        {"stock", {{26, text_v("48.000")}, {27, text_v("10.000")}, {28, text_v("60.000")}}, "/data/stock",
         {{"on_hand", "48.000"}, {"min", "10.000"}, {"max", "60.000"}}},
        {"currency ignores the row", {{9, text_v("EUR")}}, "/data/currency", "PLN"},
        // the id as read
        {"text id keeps its blanks", {{0, text_v(" A-1 ")}}, "/source_id", " A-1 "},
        {"negative id", {{0, int_v(-5)}}, "/source_id", "-5"},
        {"change time", {{29, text_v("2024-05-17 09:41:07.1250")}}, "/source_changed_at", "2024-05-17T09:41:07"},
    };
    for (const Case& c : cases) {
        auto m = map_price_item(item_row(c.columns));
        // An ASSERT ends the whole test at the first row that fails to map, while the EXPECT below
        // lets the remaining cases run.
        ASSERT_TRUE(m) << c.what << ": " << m.error();
        const json line = line_of(*m);
        const json::json_pointer ptr(c.pointer);
        // Tells a missing key from a null one: contains is true for a key holding null, and at
        // would throw if the key were absent.
        ASSERT_TRUE(line.contains(ptr)) << c.what;
        EXPECT_EQ(line.at(ptr), c.expected) << c.what;
    }
}

TEST(PriceItemMapper, ChangeTimeGivesTheCandidate) {
    // One column feeds two texts. The candidate is trimmed and loses its fraction, giving
    // 2024-05-17 09:41:07; the record's change time has a T in place of the blank between date and
    // time.
    auto m = map_price_item(item_row({{29, text_v(" 2024-05-17 09:41:07.1250 ")}}));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->mark_candidate, "2024-05-17 09:41:07");
    EXPECT_EQ(m->record.source_changed_at, "2024-05-17T09:41:07");

    // A blank change time counts as none: the row still maps, with neither a candidate nor a
    // change time.
    auto blank = map_price_item(item_row({{29, text_v("   ")}}));
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(blank->mark_candidate, std::nullopt);
    EXPECT_EQ(blank->record.source_changed_at, std::nullopt);
}

TEST(PriceItemMapper, ReadErrorsArePassedOn) {
    // The expected texts come from the client layer itself, so these cases check that the mapper
    // passes them on unchanged.
    const std::string null_text = read_error(null_v());
    const std::string bytes_text = read_error(bytes_v("x"));
    // A row without columns, so that even column 0 is out of range.
    const std::string index_text = DbRow{}.text(0).error().text();
    // If both texts were equal, the case with a NULL id and a binary column could not show which
    // of the two was read first.
    ASSERT_NE(null_text, bytes_text);

    // The rows with two faults fix the order of reading. With a NULL in column 0 and bytes in
    // column 26, the error must be that of the bytes. The row of width 29 has columns 0 to 28, so
    // reading the change time at 29 fails before the NULL id or the binary name is reached.
    const RowErrorCase cases[] = {
        {"NULL id", item_row({{0, null_v()}}), null_text},
        {"binary id", item_row({{0, bytes_v("x")}}), bytes_text},
        {"binary name", item_row({{1, bytes_v("x")}}), bytes_text},
        {"binary flag", item_row({{7, bytes_v("x")}}), bytes_text},
        {"binary stock", item_row({{28, bytes_v("x")}}), bytes_text},
        {"binary PRODUCENT", item_row({{14, bytes_v("x")}}), bytes_text},
        // The id is read last: a bad column before it decides the error.
        {"NULL id after a binary column", item_row({{0, null_v()}, {26, bytes_v("x")}}), bytes_text},
        // The change time is read first: a short row fails on it whatever else it holds.
        {"short row", item_row({{0, null_v()}, {1, bytes_v("x")}}, 29), index_text},
    };
    expect_row_errors(cases, map_price_item);
}

TEST(PriceItemsExport, FixtureRowsAsLines) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "price_items");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("price_items"), e.lines.size());

    // Compared as text, so key order, number format and escapes count too.
    EXPECT_EQ(test::line_with_source_id(e.lines, "1043"), test::golden("price_items.ndjson"));

    // A row without a change time is written all the same, without the key.
    auto undated = test::line_with_source_id(e.lines, "1044");
    // Without this check a missing row would be dereferenced in the next line.
    ASSERT_TRUE(undated);
    EXPECT_EQ(undated->find("source_changed_at"), std::string::npos) << *undated;

    // The step's mark is the latest change time of the table, without its fraction.
    auto conn = open_connection(test::test_db().fixture_conn());
    ASSERT_TRUE(conn) << conn.error().text();
    // MAX works on the timestamps and the cast comes after it, so the latest time is chosen by
    // value and not by its text.
    auto cur = conn->query("SELECT CAST(MAX(TIME_CHG) AS VARCHAR(30)) FROM CENNIK");
    ASSERT_TRUE(cur) << cur.error().text();
    auto row = cur->next();
    // The first part is a failed fetch, the second the end of the rows; both must be ruled out
    // before the value is read.
    ASSERT_TRUE(row && *row);
    // The mark passes through the same trimming as a row's candidate: a maximum of 2024-05-17
    // 09:41:07.1250 would have to be stored as 2024-05-17 09:41:07.
    EXPECT_EQ(e.report->high_water_marks.at("price_items"), trim_timestamp((*row)->opt_text(0).value()));
}
