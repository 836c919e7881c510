/*
 * Covers payments from the query text to the written line: the exact statement, the mapping of a
 * single row and an export from a test database. A complete sample row is the base, and each case
 * replaces columns in it by index, then looks at one field of the record or at the error text.
 * Statement, sample row and indexes share one column order and have to be changed together. The
 * mapper needs nothing but the row, as a payment has no detail lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_finance/finance.h"
#include "support/export_helpers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

// A WPLATY row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    // Twenty values for indexes 0 to 19 in SELECT order: 0 is AUTONR, 5 AMOUNT, 10 IS_PAYMENT, 19
    // TIME_CHG. The two flags at 10 and 11 use different spellings of true, T and TAK.
    return row_of({int_v(123),          int_v(1),           text_v("2024-01-10"), text_v("2024-01-24"),
                   text_v("10:11:12.3450"), text_v("120.5000"), text_v("PLN"),    text_v("wpłata"),
                   text_v("FV/1"),      text_v("FV"),       text_v("T"),          text_v("TAK"),
                   int_v(1),            int_v(2),           int_v(12),            int_v(2024),
                   int_v(4),            int_v(1043),        text_v("N"),          text_v("2024-05-06 10:11:12.3450")});
}

}  // namespace

TEST(PaymentMapper, StatementIsExact) {
    // Date, time and amount columns are cast so that they arrive as text and keep their digits:
    // 120.5000 is exported with all four decimals. Without a WHERE clause closed payments are
    // selected too.
    EXPECT_EQ(PAYMENTS_SQL,
              "SELECT AUTONR, CUST_ID, CAST(PAID_DATE AS VARCHAR(30)), CAST(DUE_DATE AS VARCHAR(30)), "
              "CAST(PAID_TIME AS VARCHAR(30)), CAST(AMOUNT AS VARCHAR(30)), CURR_ID, OPIS, DOC_ID, DOC_TYPE, IS_PAYMENT, "
              "IS_IN, PAY_METHOD, PAY_TYPE, KP_NR, KP_YEAR, DOCTOR_ID, ITEM_ID, IS_CLOSED, CAST(TIME_CHG AS VARCHAR(30)) "
              "FROM WPLATY");
    EXPECT_EQ(PAYMENTS_SQL.size(), 310u);
}

TEST(PaymentMapper, FullRow) {
    auto m = map_payment(full_row());
    ASSERT_TRUE(m) << m.error();
    // paid_time keeps its fraction .3450, while the change time, which has the same fraction,
    // loses it in source_changed_at and in mark. The integer id 123 is expected as text, like the
    // customer, doctor and item references.
    const json expected = {
        {"entity", "payment"},
        {"source_id", "123"},
        {"source_changed_at", "2024-05-06T10:11:12"},
        {"mark", "2024-05-06 10:11:12"},
        {"is_deleted", false},
        {"data",
         {{"customer_ref", "1"},
          {"paid_date", "2024-01-10"},
          {"due_date", "2024-01-24"},
          {"paid_time", "10:11:12.3450"},
          {"amount", "120.5000"},
          {"currency", "PLN"},
          {"description", "wpłata"},
          {"document_ref", "FV/1"},
          {"document_type", "FV"},
          {"is_payment", true},
          {"is_incoming", true},
          {"pay_method", 1},
          {"pay_type", 2},
          {"receipt_number", 12},
          {"receipt_year", 2024},
          {"doctor_ref", "4"},
          {"item_ref", "1043"},
          {"is_closed", false}}},
    };
    EXPECT_EQ(record_view(*m), expected);
    // The 18 fields above come from columns 1 to 18, and none of them needs raw_data.
    EXPECT_TRUE(m->record.raw_data.empty());
}

TEST(PaymentMapper, ValueRulesPerColumn) {
    // Flag texts are matched as a whole and in either case: tak, Tak, t, y and 1 give true, nie,
    // f, N and 0 give false. YES and 2 are not in the list and give null, so a first letter or a
    // nonzero number is not enough. document_ref loses its CHAR padding, unlike the source_id of
    // an invoice, which keeps its blanks. A missing currency becomes PLN, but other missing values
    // stay null, so a null amount is not turned into zero.
    const std::vector<ValueCase> cases = {
        {"negative id", {{0, int_v(-7)}}, "/source_id", "-7"},
        {"customer null", {{1, null_v()}}, "/data/customer_ref", nullptr},
        {"date trimmed", {{2, text_v(" 2024-01-10 ")}}, "/data/paid_date", "2024-01-10"},
        {"due date null", {{3, null_v()}}, "/data/due_date", nullptr},
        {"time keeps its fraction", {{4, text_v("16:56:12.3450")}}, "/data/paid_time", "16:56:12.3450"},
        {"negative amount kept", {{5, text_v("-20.5000")}}, "/data/amount", "-20.5000"},
        {"blank amount null", {{5, text_v("  ")}}, "/data/amount", nullptr},
        {"currency null", {{6, null_v()}}, "/data/currency", "PLN"},
        {"currency empty", {{6, text_v("")}}, "/data/currency", "PLN"},
        {"currency blank", {{6, text_v("   ")}}, "/data/currency", "PLN"},
        {"currency trimmed", {{6, text_v(" EUR ")}}, "/data/currency", "EUR"},
        {"currency case kept", {{6, text_v("eur")}}, "/data/currency", "eur"},
        {"description trimmed", {{7, text_v("  Zwrot – żetony \n")}}, "/data/description", "Zwrot – żetony"},
        {"document padded as CHAR", {{8, text_v("FV/1            ")}}, "/data/document_ref", "FV/1"},
        {"document null", {{8, null_v()}}, "/data/document_ref", nullptr},
        {"payment tak", {{10, text_v("tak")}}, "/data/is_payment", true},
        {"payment Tak", {{10, text_v("Tak")}}, "/data/is_payment", true},
        {"payment t", {{10, text_v("t")}}, "/data/is_payment", true},
        {"payment y", {{10, text_v("y")}}, "/data/is_payment", true},
        {"payment 1", {{10, text_v("1")}}, "/data/is_payment", true},
        {"payment nie", {{10, text_v("nie")}}, "/data/is_payment", false},
        {"payment f", {{10, text_v("f")}}, "/data/is_payment", false},
        {"payment N", {{10, text_v("N")}}, "/data/is_payment", false},
        {"payment 0", {{10, text_v("0")}}, "/data/is_payment", false},
        {"payment X", {{10, text_v("X")}}, "/data/is_payment", nullptr},
        {"payment YES", {{10, text_v("YES")}}, "/data/is_payment", nullptr},
        {"payment 2", {{10, text_v("2")}}, "/data/is_payment", nullptr},
        {"payment empty", {{10, text_v("")}}, "/data/is_payment", nullptr},
        {"payment null", {{10, null_v()}}, "/data/is_payment", nullptr},
        {"incoming n with blanks", {{11, text_v(" n ")}}, "/data/is_incoming", false},
        {"incoming null", {{11, null_v()}}, "/data/is_incoming", nullptr},
        {"pay method null", {{12, null_v()}}, "/data/pay_method", nullptr},
        {"pay type negative", {{13, int_v(-1)}}, "/data/pay_type", -1},
        {"receipt number null", {{14, null_v()}}, "/data/receipt_number", nullptr},
        {"receipt year negative", {{15, int_v(-2024)}}, "/data/receipt_year", -2024},
        {"doctor as text", {{16, int_v(-3)}}, "/data/doctor_ref", "-3"},
        {"doctor null", {{16, null_v()}}, "/data/doctor_ref", nullptr},
        {"item as its digits", {{17, int_v(-9)}}, "/data/item_ref", "-9"},
        {"item null", {{17, null_v()}}, "/data/item_ref", nullptr},
        {"closed T", {{18, text_v("T")}}, "/data/is_closed", true},
        {"closed X", {{18, text_v("X")}}, "/data/is_closed", nullptr},
        {"no change time: no source_changed_at", {{19, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{19, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{19, text_v(" ")}}, "/mark", ABSENT},
        {"never deleted", {}, "/is_deleted", false},
    };
    // map_payment takes the row alone and can be handed over directly, without a lambda.
    expect_value_rules(full_row(), cases, map_payment);
}

TEST(PaymentMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // The order of reading differs from that of invoices: change time first, then the data from
    // column 1 upwards, and the id last. So a row with a NULL id and a binary amount reports
    // column 5, not column 0. The id must be an integer, and even the text "123" is refused. In
    // the short row, 19 leaves columns 0 to 18, so the change time is the one that cannot be read.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"text id", {{0, text_v("123")}}, 0, i32_error(0)},
        {"text in an integer column", {{12, text_v("1")}}, 0, opt_i32_error(12)},
        {"binary flag", {{10, bytes_v("T")}}, 0, opt_text_error(10)},
        {"row too short", {}, 19, opt_text_error(19)},
        {"change time is read first", {{0, null_v()}, {1, bytes_v("x")}, {19, bytes_v("y")}}, 0, opt_text_error(19)},
        {"data before the id", {{0, null_v()}, {5, bytes_v("x")}}, 0, opt_text_error(5)},
        {"data in column order", {{6, bytes_v("x")}, {16, text_v("4")}}, 0, opt_text_error(6)},
    };
    expect_read_errors(full_row(), cases, map_payment);
}

TEST(PaymentExport, EveryRowOfTheTable) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "payments");
    // These two checks stop the test before the report's counts are used; at() would throw if the
    // entity were missing.
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.lines.size(), 5u);
    EXPECT_EQ(e.report->counts.at("payments"), 5u);
    EXPECT_EQ(e.report->high_water_marks.at("payments"), "2024-06-20 16:58:30");

    // This row combines a lower-case currency, a padded document number and a missing receipt
    // number, so it shows the mapper's rules on values that really came through the database
    // client.
    const json eur = json::parse(*test::line_with_source_id(e.lines, "6002"));
    EXPECT_EQ(eur["source_changed_at"], "2024-05-20T08:05:00");
    EXPECT_EQ(eur["data"]["currency"], "eur");
    EXPECT_EQ(eur["data"]["document_ref"], "FV/2024/0002");  // a CHAR column, padded in the table
    EXPECT_EQ(eur["data"]["is_payment"], true);
    EXPECT_EQ(eur["data"]["is_incoming"], false);
    EXPECT_EQ(eur["data"]["receipt_number"], nullptr);
    EXPECT_EQ(eur["data"]["description"], "Zaliczka przelewem – część należności");
    const json blank = json::parse(*test::line_with_source_id(e.lines, "6004"));
    EXPECT_EQ(blank["data"]["currency"], "PLN");

    // A row with only its id, compared as raw text: the keys in data are alphabetical, missing
    // values are written as null instead of being dropped, and currency is still PLN. Only
    // source_changed_at disappears, because there is no change time.
    EXPECT_EQ(*test::line_with_source_id(e.lines, "6005"),
              R"({"entity":"payment","source_system":"tessavo","source_id":"6005","is_deleted":false,"data":{)"
              R"("amount":null,"currency":"PLN","customer_ref":null,"description":null,"doctor_ref":null,)"
              R"("document_ref":null,"document_type":null,"due_date":null,"is_closed":null,"is_incoming":null,)"
              R"("is_payment":null,"item_ref":null,"paid_date":null,"paid_time":null,"pay_method":null,)"
              R"("pay_type":null,"receipt_number":null,"receipt_year":null}})");
}
