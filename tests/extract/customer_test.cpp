/*
 * Pins the text of the customer query and the way map_customer turns one row into a record, with
 * rows built in memory and no database. Most tests start from a row that is NULL except for its
 * id, override a few cells, map it through mapped() and compare the outcome with JSON. The column
 * numbers used throughout are positions in the SELECT list that the first test spells out, so
 * moving a column there means renumbering the cases as well.
 */
#include <gtest/gtest.h>

#include <vector>

#include "extract/mappers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// The SELECT list has 37 expressions, so the indexes run from 0 (CUST_ID) to 36 (TIME_CHG).
constexpr std::size_t COLUMNS = 37;

// A row of the customer query: every column NULL but CUST_ID (an integer, as in the database).
DbRow customer_row(const Overrides& overrides = {}) { return with(null_row(COLUMNS, {{0, int_v(7)}}), overrides); }

// Maps a row that is expected to succeed. The message after << is evaluated only when the check
// fails, so error() is not called on a good result. A failure doesn't stop the test: the caller
// goes on with an empty MappedRow and its own checks fail too.
MappedRow mapped(const DbRow& row) {
    auto m = map_customer(row);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m ? *m : MappedRow{};
}

// What a customer with nothing but its id becomes.
const json ALL_NULL_DATA = json::parse(R"({
  "kind": "person", "display_name": null, "second_name": null, "short_name": null, "tax_id": null,
  "national_id": null, "regon": null, "birth_date": null, "sex": "unknown",
  "address": {"street": null, "building_no": null, "unit": null, "postal_code": null, "city": null,
              "commune": null, "county": null, "region": null, "country": "PL"},
  "contact": {"phone": null, "mobile": null, "email": null, "fax": null, "www": null},
  "consents": {"sms": null, "email": null, "personal_data": null, "rejected_personal": null, "signed": null},
  "discounts": {"goods_pct": null, "services_pct": null},
  "is_vet": null, "status": null, "forget_flag": null, "created_at": null, "source": null
})");

}  // namespace

TEST(CustomerSql, IsTheCustomerQueryWithoutAFilter) {
    // The order matters as much as the names, because the mapper reads cells by index. Dates,
    // discounts and the change time are cast to VARCHAR, which is why the cases below feed them in
    // as text.
    EXPECT_EQ(CUSTOMERS_SQL,
              "SELECT CUST_ID, CUST_KIND, NIP, NAZWA, NAZWA2, SHORT_NAME, PESEL, REGON, CAST(DATA_UR AS VARCHAR(30)), "
              "SEX, ADDRESS, NR_BUD, NR_LOKALU, POSTAL_CODE, CITY, GMINA, POWIAT, WOJEW, COUNTRY, PHONE, SMS, EMAIL, "
              "FAX, WWW, AGREE2SMS, AGREE2MAIL, AGREE2PD, REJECT_PERSONAL, SIGNED_AGREE, CAST(RABAT AS VARCHAR(30)), "
              "CAST(RABAT_USL AS VARCHAR(30)), IS_LEKARZ, STATUS, FORGET_FLAG, CAST(DATA_ADD AS VARCHAR(30)), "
              "CUST_SRC, CAST(TIME_CHG AS VARCHAR(30)) FROM CUSTOMER");
    // An edit that changes the length of the query has to change this number along with the text
    // above.
    EXPECT_EQ(CUSTOMERS_SQL.size(), 455u);
}

// The whole JSON object is compared, so a missing key fails and so does an extra one. The integer
// id 7 comes out as the text "7", and a NULL TIME_CHG leaves both the change time and the mark
// candidate empty.
TEST(CustomerMapper, ACustomerWithOnlyAnIdStillHasEveryKey) {
    const MappedRow m = mapped(customer_row());
    EXPECT_EQ(m.record.entity, "customer");
    EXPECT_EQ(m.record.source_id, "7");
    EXPECT_FALSE(m.record.source_changed_at.has_value());
    EXPECT_FALSE(m.record.is_deleted);
    EXPECT_EQ(m.record.data, ALL_NULL_DATA);
    EXPECT_FALSE(m.mark_candidate.has_value());
}

// Each column on its own changes exactly its own leaf, so no two columns are swapped.
TEST(CustomerMapper, EachColumnLandsInItsOwnKey) {
    struct Case {
        std::size_t column;
        const char* pointer;
        bool is_flag;
    };
    // Columns 0 and 36 are left out because they feed fields outside data, column 2 because it
    // changes two leaves (kind and tax_id), and column 9 because its codes are translated to
    // words. They have cases in the tests below.
    const Case cases[] = {
        {3, "/display_name", false},     {4, "/second_name", false},         {5, "/short_name", false},
        {6, "/national_id", false},      {7, "/regon", false},               {8, "/birth_date", false},
        {10, "/address/street", false},  {11, "/address/building_no", false}, {12, "/address/unit", false},
        {13, "/address/postal_code", false}, {14, "/address/city", false},   {15, "/address/commune", false},
        {16, "/address/county", false},  {17, "/address/region", false},     {18, "/address/country", false},
        {19, "/contact/phone", false},   {20, "/contact/mobile", false},     {21, "/contact/email", false},
        {22, "/contact/fax", false},     {23, "/contact/www", false},        {24, "/consents/sms", true},
        {25, "/consents/email", true},   {26, "/consents/personal_data", true},
        {27, "/consents/rejected_personal", true}, {28, "/consents/signed", true},
        {29, "/discounts/goods_pct", false}, {30, "/discounts/services_pct", false},
        {31, "/is_vet", true},           {32, "/status", false},             {33, "/forget_flag", true},
        {34, "/created_at", false},      {35, "/source", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer);
        // The value carries the column number, so a swap shows up: if column 14 landed under
        // commune, "v14" would stand where null is expected.
        const std::string value = "v" + std::to_string(c.column);
        // The padding checks trimming at the same time. Column 14 is fed "  v14\t" and must give
        // "v14"; a flag column is fed " t " and must give true.
        const MappedRow m = mapped(customer_row({{c.column, text_v(c.is_flag ? " t " : "  " + value + "\t")}}));
        // Starting from the all-NULL result means every other leaf must keep its default. For
        // column 18 the default "PL" is replaced by "v18".
        json expected = ALL_NULL_DATA;
        expected[json::json_pointer(c.pointer)] = c.is_flag ? json(true) : json(value);
        EXPECT_EQ(m.record.data, expected);
    }
}

TEST(CustomerMapper, EdgeCasesOfValues) {
    struct Case {
        const char* name;
        Overrides columns;
        // nlohmann::json turns a brace list of pairs that each begin with a string into an object,
        // so the lists below become maps from JSON pointer to value.
        json expected;  // pointer -> value
    };
    // The kind follows the tax id: a blank NIP, a no-break space included, gives a person, while a
    // filled one gives a company even with CUST_KIND 0. Flags accept t, tak, nie, y and n in the
    // cases shown, and integers 1 and 0; other values such as "yes", "X" or 2 become null rather
    // than false.
    const Case cases[] = {
        {"NIP NULL", {}, {{"/kind", "person"}, {"/tax_id", nullptr}}},
        {"NIP empty", {{2, text_v("")}}, {{"/kind", "person"}, {"/tax_id", nullptr}}},
        {"NIP blanks", {{2, text_v(" \t\u00a0 ")}}, {{"/kind", "person"}, {"/tax_id", nullptr}}},
        {"NIP with a company kind of 0",
         {{1, int_v(0)}, {2, text_v(" 725-18-01-126 ")}},
         {{"/kind", "company"}, {"/tax_id", "725-18-01-126"}}},
        {"SEX 1", {{9, int_v(1)}}, {{"/sex", "male"}}},
        {"SEX 2", {{9, int_v(2)}}, {{"/sex", "female"}}},
        {"SEX 0", {{9, int_v(0)}}, {{"/sex", "unknown"}}},
        {"SEX 3", {{9, int_v(3)}}, {{"/sex", "unknown"}}},
        {"SEX -1", {{9, int_v(-1)}}, {{"/sex", "unknown"}}},
        {"COUNTRY blank", {{18, text_v("   ")}}, {{"/address/country", "PL"}}},
        {"COUNTRY padded, case kept", {{18, text_v(" de ")}}, {{"/address/country", "de"}}},
        {"consent tak", {{24, text_v("tak")}}, {{"/consents/sms", true}}},
        {"consent Nie", {{24, text_v("Nie")}}, {{"/consents/sms", false}}},
        {"consent y", {{24, text_v("y")}}, {{"/consents/sms", true}}},
        {"consent N", {{24, text_v("N")}}, {{"/consents/sms", false}}},
        {"consent yes", {{24, text_v("yes")}}, {{"/consents/sms", nullptr}}},
        {"consent X", {{24, text_v("X")}}, {{"/consents/sms", nullptr}}},
        {"consent blank", {{24, text_v("  ")}}, {{"/consents/sms", nullptr}}},
        {"small integer flag 1", {{27, int_v(1)}}, {{"/consents/rejected_personal", true}}},
        {"small integer flag 0", {{27, int_v(0)}}, {{"/consents/rejected_personal", false}}},
        {"small integer flag 2", {{27, int_v(2)}}, {{"/consents/rejected_personal", nullptr}}},
        {"discount stays text", {{29, text_v("5.00")}}, {{"/discounts/goods_pct", "5.00"}}},
        {"status as small integer", {{32, int_v(1)}}, {{"/status", "1"}}},
        {"created_at keeps its fraction",
         {{34, text_v(" 2019-04-12 10:20:30.1234 ")}},
         {{"/created_at", "2019-04-12 10:20:30.1234"}}},
        {"forgotten", {{33, text_v("T")}}, {{"/forget_flag", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MappedRow m = mapped(customer_row(c.columns));
        // Just the listed pointers are compared here, so a case says nothing about the remaining
        // leaves.
        for (const auto& [pointer, value] : c.expected.items())
            EXPECT_EQ(m.record.data[json::json_pointer(pointer)], value) << pointer;
        // Holds for the "forgotten" case too: FORGET_FLAG sets its own leaf and doesn't mark the
        // record as deleted.
        EXPECT_FALSE(m.record.is_deleted);
    }
}

TEST(CustomerMapper, IdsAndChangeTimes) {
    struct Case {
        const char* name;
        DbValue id;
        DbValue time_chg;
        std::string source_id;
        std::optional<std::string> changed_at;
        std::optional<std::string> candidate;
    };
    // One TIME_CHG gives two forms, both without the fraction: "2024-05-17 09:41:07.1250" becomes
    // "2024-05-17T09:41:07" for the record and "2024-05-17 09:41:07" for the mark candidate. A
    // blank time counts as NULL. The id is the exception to trimming: " 0012 " keeps its blanks
    // and zeros.
    const Case cases[] = {
        {"integer id, timestamp", int_v(42), text_v("2024-05-17 09:41:07.1250"), "42", "2024-05-17T09:41:07",
         "2024-05-17 09:41:07"},
        {"negative id, NULL time", int_v(-7), null_v(), "-7", std::nullopt, std::nullopt},
        {"text id kept untrimmed, blank time", text_v(" 0012 "), text_v("   "), " 0012 ", std::nullopt,
         std::nullopt},
        {"padded time without fraction", int_v(1), text_v(" 2024-01-02 03:04:05 "), "1",
         "2024-01-02T03:04:05", "2024-01-02 03:04:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The override for column 0 replaces the default id 7.
        const MappedRow m = mapped(customer_row({{0, c.id}, {36, c.time_chg}}));
        EXPECT_EQ(m.record.source_id, c.source_id);
        EXPECT_EQ(m.record.source_changed_at, c.changed_at);
        EXPECT_EQ(m.mark_candidate, c.candidate);
    }
}

// A failed read is the client layer's own failure, and the first column in mapping order wins.
TEST(CustomerMapper, ColumnReadFailuresPassThroughInMappingOrder) {
    // Cut to 36 cells, the row ends at index 35, so reading 36 is an index error. That differs
    // from a NULL in column 36, which is a valid row without a change time.
    const DbRow short_row = with(customer_row(), {}, 36);  // TIME_CHG missing

    // Carries three faults at once. Its own accessors supply the expected texts, and mapping it as
    // a whole shows that SEX is read before the id, since the SEX error is the one reported.
    const DbRow reference = customer_row({{0, null_v()}, {9, text_v("1")}, {14, bytes_v("\x01")}});
    const RowErrorCase cases[] = {
        {"NULL id", customer_row({{0, null_v()}}), reference.text(0).error().text()},
        {"text in the integer SEX column", customer_row({{9, text_v("1")}}), reference.opt_i32(9).error().text()},
        {"binary data in a text column", customer_row({{14, bytes_v("\x01")}}),
         reference.opt_text(14).error().text()},
        {"SEX fails before the NULL id", reference, reference.opt_i32(9).error().text()},
        {"missing TIME_CHG", short_row, short_row.opt_text(36).error().text()},
    };
    ASSERT_NO_FATAL_FAILURE(expect_row_errors(cases, map_customer));
    // The cases above take their expected text from the same accessors the mapper uses, so they
    // would still agree if the wording changed. These two literals pin the wording.
    EXPECT_EQ(map_customer(customer_row({{0, null_v()}})).error(),
              "error: Found a null value where a value was required");
    EXPECT_EQ(map_customer(short_row).error(), "error: This index doesn't exists");
}
