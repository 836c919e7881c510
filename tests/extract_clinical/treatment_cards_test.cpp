/*
 * Checks how treatment cards and their items are read, keyed and joined. Both sides build the same
 * text key from visit and sub-number; items are grouped under it, and a card uses it both as its
 * source id and to look up its list. The mapper tests cover the keys, value rules and read order
 * on rows built by hand. The export test repeats the join on fixture data, including keys shared
 * by two cards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_clinical/clinical.h"
#include "support/export_helpers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace orlenta {
// Defined beside extract_treatment_cards, outside any header.
extern const std::string_view TREATMENT_CARD_ITEMS_SQL;
extern const std::string_view TREATMENT_CARDS_SQL;
// Returns no key when there is no visit, and counts a missing sub-number as 0. Cards and items
// have to agree on this text, or a card loses its items.
std::optional<std::string> treatment_card_key(std::optional<std::int32_t> visit, std::optional<std::int32_t> sub);
Result<std::optional<DetailRow>> map_treatment_card_item(const DbRow& row);
Result<MappedRow> map_treatment_card(const DbRow& row, const DetailGroups& items);
}  // namespace orlenta

namespace {

// A TREATCARD_DTL row with every column filled, in the kinds the database delivers for the query.
DbRow item_row() {
    // Positions 0 to 9 follow TREATMENT_CARD_ITEMS_SQL. Columns 0 and 1 form the key and do not
    // appear in the item itself.
    return row_of({int_v(1200), int_v(2), int_v(3), int_v(1), int_v(1045), text_v(" Ketamina 10% "), text_v("ml"),
                   text_v("2.500"), text_v("  Podano dożylnie.  "), int_v(7)});
}

// A TREATCARD_MST row with every column filled.
DbRow card_row() {
    // Positions 0 to 12 follow TREATMENT_CARDS_SQL. The date in 4 and the time in 5 are joined
    // into performed_at.
    return row_of({int_v(1200), int_v(2), int_v(103), int_v(2), text_v("2024-03-05"), text_v("09:15:00.0000"),
                   int_v(7), text_v(" Laparotomia "), text_v("Opis\nzabiegu"), int_v(1), int_v(0), text_v("Zalecenia"),
                   int_v(2)});
}

// The fixture's card lines by source id; a key can have several lines.
std::map<std::string, std::vector<json>> cards_by_id(const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<json>> out;
    for (const auto& l : lines) {
        json j = json::parse(l);
        // The id is read from j before push_back moves the object into the list.
        out[j["source_id"]].push_back(std::move(j));
    }
    return out;
}

}  // namespace

TEST(TreatmentCards, StatementsAreExact) {
    // The item rows and cases below address columns by their position in this statement, so both
    // must change together.
    EXPECT_EQ(TREATMENT_CARD_ITEMS_SQL,
              "SELECT WIZ_ID, SUB_ID, SEQ_NR, STATUS, ITEM_ID, ITEM_NAME, JM, CAST(QTY AS VARCHAR(30)), NOTES, "
              "DOCTOR_ID FROM TREATCARD_DTL");
    EXPECT_EQ(TREATMENT_CARD_ITEMS_SQL.size(), 124u);
    EXPECT_EQ(TREATMENT_CARDS_SQL,
              "SELECT WIZ_ID, SUB_ID, ANI_ID, CUST_ID, CAST(WIZ_DATE AS VARCHAR(30)), CAST(WIZ_TIME AS VARCHAR(30)), "
              "DOCTOR_ID, OPER_KIND, OPER_DESC, PREMED, NARKOSIS, POST_OPER_RECOM, STATUS FROM TREATCARD_MST");
    EXPECT_EQ(TREATMENT_CARDS_SQL.size(), 195u);
}

TEST(TreatmentCards, CardKey) {
    using I = std::optional<std::int32_t>;
    // The parts are joined by a hyphen and a negative number keeps its sign, so visit 5 with
    // sub-number -3 gives "5--3" and visit -5 with 3 gives "-5-3". A missing sub-number and a real
    // 0 share one key.
    const std::vector<std::tuple<I, I, std::optional<std::string>>> cases = {
        {1200, 2, "1200-2"}, {1200, std::nullopt, "1200-0"}, {1200, 0, "1200-0"},
        {-5, 3, "-5-3"},     {5, -3, "5--3"},                {0, 0, "0-0"},
        {std::nullopt, 3, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt},
    };
    // The -999 serves only to print a missing number in the failure message.
    for (const auto& [visit, sub, key] : cases)
        EXPECT_EQ(treatment_card_key(visit, sub), key) << visit.value_or(-999) << "/" << sub.value_or(-999);
}

TEST(TreatmentCards, ItemRules) {
    const json full = {{"key", "1200-2"},
                       {"item",
                        {{"seq", 3},
                         {"status", 1},
                         {"item_ref", "1045"},
                         {"item_name", "Ketamina 10%"},
                         {"unit", "ml"},
                         {"qty", "2.500"},
                         {"notes", "Podano dożylnie."},
                         {"doctor_ref", "7"}}}};
    EXPECT_EQ(detail_view(map_treatment_card_item(item_row())), full);

    // A row without a visit is still mapped completely and only lacks its key. The quantity stays
    // text, so 1.000 keeps its zeros; blank notes become null.
    const std::vector<ValueCase> cases = {
        {"no sub-number is 0 in the key", {{1, null_v()}}, "/key", "1200-0"},
        {"no visit: no key", {{0, null_v()}}, "/key", nullptr},
        {"no visit: the item is still built", {{0, null_v()}}, "/item/item_name", "Ketamina 10%"},
        {"negative sub-number", {{1, int_v(-3)}}, "/key", "1200--3"},
        {"quantity stays text, trimmed", {{7, text_v(" 1.000 ")}}, "/item/qty", "1.000"},
        {"no quantity", {{7, null_v()}}, "/item/qty", nullptr},
        {"no sequence", {{2, null_v()}}, "/item/seq", nullptr},
        {"no doctor", {{9, null_v()}}, "/item/doctor_ref", nullptr},
        {"negative doctor as text", {{9, int_v(-2)}}, "/item/doctor_ref", "-2"},
        {"blank notes", {{8, text_v(" \t ")}}, "/item/notes", nullptr},
        {"no unit", {{6, null_v()}}, "/item/unit", nullptr},
    };
    expect_detail_rules(item_row(), cases, map_treatment_card_item);
}

TEST(TreatmentCards, ItemReadFailures) {
    // Columns are read from the left, so of two bad columns the one further left is reported. A
    // missing visit does not shorten the reading: column 3 is still checked and can fail the row.
    // A row cut to 9 columns fails at position 9, the last one.
    const std::vector<ReadErrorCase> cases = {
        {"unreadable visit", {{0, text_v("x")}}, 0, opt_i32_error(0)},
        {"unreadable sub-number", {{1, bytes_v("x")}}, 0, opt_i32_error(1)},
        {"keyless row still fails on a bad column", {{0, null_v()}, {3, text_v("x")}}, 0, opt_i32_error(3)},
        {"first bad column wins", {{5, bytes_v("x")}, {9, text_v("x")}}, 0, opt_text_error(5)},
        {"row too short", {}, 9, opt_i32_error(9)},
    };
    expect_read_errors(item_row(), cases, map_treatment_card_item);
}

TEST(TreatmentCards, CardRules) {
    DetailGroups groups;
    // The items go in with sequence 2 before 1, and the expected list below keeps that order, so
    // nothing sorts them by "seq".
    groups.add("1200-2", json{{"seq", 2}, {"item_name", "B"}});
    groups.add("1200-2", json{{"seq", 1}, {"item_name", "A"}});
    groups.add("1200-0", json{{"item_name", "C"}});
    groups.add("5--3", json{{"item_name", "D"}});

    auto m = map_treatment_card(card_row(), groups);
    ASSERT_TRUE(m) << m.error();
    // The items are kept apart from record.data, even though record_view shows them under "data".
    EXPECT_FALSE(m->record.data.contains("items"));
    // The statement has no change time and no deletion flag, so source_changed_at and mark are
    // missing and is_deleted is false.
    const json expected = {
        {"entity", "treatment_card"},
        {"source_id", "1200-2"},
        {"is_deleted", false},
        {"data",
         {{"visit_ref", "1200"},
          {"sub_id", 2},
          {"animal_ref", "103"},
          {"customer_ref", "2"},
          {"performed_at", "2024-03-05T09:15:00"},
          {"doctor_ref", "7"},
          {"operation_kind", "Laparotomia"},
          {"operation_desc", "Opis\nzabiegu"},
          {"premedication", 1},
          {"anesthesia", 0},
          {"post_op_recommendations", "Zalecenia"},
          {"status", 2},
          {"items", json::array({{{"item_name", "B"}, {"seq", 2}}, {{"item_name", "A"}, {"seq", 1}}})}}},
    };
    EXPECT_EQ(record_view(*m), expected);

    // A missing sub-number is 0 in the source id and in the lookup, but stays null in sub_id, so
    // the data still tells it from a real 0. Without a visit there is no key: the source id falls
    // back to "0" and the list is empty.
    const std::vector<ValueCase> cases = {
        {"no sub-number: key with 0", {{1, null_v()}}, "/source_id", "1200-0"},
        {"no sub-number: null, not 0", {{1, null_v()}}, "/data/sub_id", nullptr},
        {"no sub-number: the items of sub-number 0", {{1, null_v()}}, "/data/items/0/item_name", "C"},
        {"no visit: id 0", {{0, null_v()}}, "/source_id", "0"},
        {"no visit: no visit reference", {{0, null_v()}}, "/data/visit_ref", nullptr},
        {"no visit: no items", {{0, null_v()}}, "/data/items", json::array()},
        {"negative sub-number", {{0, int_v(5)}, {1, int_v(-3)}}, "/source_id", "5--3"},
        {"negative sub-number finds its items", {{0, int_v(5)}, {1, int_v(-3)}}, "/data/items/0/item_name", "D"},
        {"negative visit", {{0, int_v(-5)}, {1, int_v(3)}}, "/source_id", "-5-3"},
        {"card without items", {{1, int_v(9)}}, "/data/items", json::array()},
        {"no time is midnight", {{5, null_v()}}, "/data/performed_at", "2024-03-05T00:00:00"},
        {"blank time is midnight", {{5, text_v("  ")}}, "/data/performed_at", "2024-03-05T00:00:00"},
        {"no date is null", {{4, null_v()}}, "/data/performed_at", nullptr},
        {"no premedication", {{9, null_v()}}, "/data/premedication", nullptr},
        {"no doctor", {{6, null_v()}}, "/data/doctor_ref", nullptr},
        {"blank recommendations", {{11, text_v("   ")}}, "/data/post_op_recommendations", nullptr},
        {"never a change time", {}, "/source_changed_at", ABSENT},
        {"never a candidate", {}, "/mark", ABSENT},
    };
    expect_value_rules(card_row(), cases, [&](const DbRow& row) { return map_treatment_card(row, groups); });
}

TEST(TreatmentCards, CardReadFailures) {
    // Column 0 is read before column 1 and column 8 before column 12, so the earlier one gives the
    // error. A row cut to 12 columns fails on the status at position 12.
    const std::vector<ReadErrorCase> cases = {
        {"unreadable visit", {{0, text_v("x")}, {1, text_v("x")}}, 0, opt_i32_error(0)},
        {"unreadable sub-number", {{1, bytes_v("x")}}, 0, opt_i32_error(1)},
        {"first bad column wins", {{8, bytes_v("x")}, {12, text_v("x")}}, 0, opt_text_error(8)},
        {"row too short", {}, 12, opt_i32_error(12)},
    };
    const DetailGroups none;
    expect_read_errors(card_row(), cases, [&](const DbRow& row) { return map_treatment_card(row, none); });
}

TEST(TreatmentCardsExport, ItemsFollowTheirCardKey) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "treatment_cards");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    const auto cards = cards_by_id(e.lines);

    using Names = std::vector<std::string>;
    // Each entry holds a source id, the number of cards with that id and the item names that each
    // of them must carry.
    const std::vector<std::tuple<std::string, std::size_t, Names>> expected = {
        // Database order, not the sequence numbers.
        {"1003-1", 1, {"Konsultacja lekarska – wyjazd nocny", "Ketamina 10% roztwór"}},
        {"1003-2", 1, {"Ketamina 10% roztwór"}},
        // A card without a sub-number takes the items stored with none and with 0.
        {"1003-0", 1, {"Opis ogólny zabiegu", "Druga pozycja karty ogólnej"}},
        {"1001-1", 1, {}},
        {"0", 1, {}},
        // Both cards of one key carry the whole list.
        {"1300-2", 2, {"Pierwsza pozycja", "Druga pozycja"}},
        {"1301--3", 1, {"Podkarta o numerze ujemnym"}},
        {"-1302-3", 1, {"Wizyta o numerze ujemnym"}},
    };
    std::size_t lines = 0;
    for (const auto& [id, count, names] : expected) {
        // The check for presence has to end the test, because at() throws on an unknown id.
        ASSERT_TRUE(cards.contains(id)) << id;
        ASSERT_EQ(cards.at(id).size(), count) << id;
        for (const auto& card : cards.at(id)) EXPECT_EQ(test::item_names(card), names) << id;
        lines += count;
    }
    // The counts above add up to 9. Equality means that no card with an unlisted id was written,
    // which the loop alone would not notice.
    EXPECT_EQ(e.lines.size(), lines);
    // The sub-number stays null in the data although the source id of this card ends in 0.
    EXPECT_EQ(cards.at("1003-0")[0]["data"]["sub_id"], nullptr);
    EXPECT_EQ(cards.at("0")[0]["data"]["visit_ref"], nullptr);
    EXPECT_EQ(cards.at("1301--3")[0]["data"]["sub_id"], -3);
}
