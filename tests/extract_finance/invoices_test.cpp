/*
 * Checks how invoice rows become export records, first on rows built in memory and then through a
 * whole export from a test database. The mapper tests start from one complete row, replace single
 * columns and compare the result with an expected value or error text. Invoice lines come from a
 * second query and are collected by document id in a DetailGroups before the mapper attaches the
 * matching list to an invoice. Columns are read by position, so the statement, the sample row and
 * the column numbers in the case tables must change together.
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

// A DOC_MST row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    // The 28 values follow the SELECT list of INVOICES_SQL, and the cases below address them by
    // index from 0: 0 is DOC_ID, 13 IS_PAID, 22 CURR_ID, 27 TIME_CHG. Dates and amounts are text
    // because the statement casts them to VARCHAR.
    return row_of({text_v("FV/1"),        text_v("FV"),         int_v(7),          int_v(2024),
                   text_v("2024-01-10"),  text_v("2024-01-09"), text_v("2024-01-24"), int_v(1),
                   text_v("Jan Kowalski"), text_v("123-456-78-90"), text_v("100.00"), text_v("23.00"),
                   text_v("123.00"),      text_v("T"),          text_v("123.00"),  text_v("0.00"),
                   int_v(1),              text_v("T"),          int_v(101),        int_v(1001),
                   text_v("100.00"),      text_v("23.00"),      text_v("PLN"),     text_v("N"),
                   int_v(0),              text_v("FV 7/2024"),  text_v("uwagi"),   text_v("2024-01-10 10:30:00.5000")});
}

}  // namespace

TEST(InvoiceMapper, StatementsAreExact) {
    // With no WHERE and no ORDER BY, the lines of all documents arrive in whatever order the
    // database gives them, which is why they have to be grouped by DOC_ID afterwards.
    EXPECT_EQ(INVOICE_LINES_SQL,
              "SELECT DOC_ID, SEQ_NR, ITEM_ID, ITEM_NAME, CAST(QTY AS VARCHAR(30)), JM, CAST(CENA_SPRZ AS VARCHAR(30)), "
              "CAST(CENA_SPRZ_BRT AS VARCHAR(30)), CAST(RABAT AS VARCHAR(30)), CAST(NET_VALUE AS VARCHAR(30)), "
              "CAST(BRT_VALUE AS VARCHAR(30)), VAT_CODE, GTU_ID, OPIS, WIZ_ID, DOCTOR_ID FROM DOC_DTL");
    EXPECT_EQ(INVOICE_LINES_SQL.size(), 287u);
    // Inserting a column in the middle shifts each later index in the mapper and in the cases
    // below. The casts hand amounts over as text, so 141.0000 can keep its four decimals.
    EXPECT_EQ(INVOICES_SQL,
              "SELECT DOC_ID, DOC_TYPE, DOC_NR, \"YEAR\", CAST(DATA_WYST AS VARCHAR(30)), CAST(DATA_SPRZ AS VARCHAR(30)), "
              "CAST(DATA_PLAT AS VARCHAR(30)), CUST_ID, CUST_NAME, CUST_NIP, CAST(NET_VALUE AS VARCHAR(30)), "
              "CAST(VAT_VALUE AS VARCHAR(30)), CAST(BRT_VALUE AS VARCHAR(30)), IS_PAID, CAST(PAID_AMT AS VARCHAR(30)), "
              "CAST(TOTAL2PAY AS VARCHAR(30)), PAY_METHOD, CLOSED, ANI_ID, WIZ_ID, CAST(TOTAL_USLUGI AS VARCHAR(30)), "
              "CAST(TOTAL_TOWARY AS VARCHAR(30)), CURR_ID, IS_PROFORMA, CORRECT_TYPE, DOC_PRNT_NR, OPIS, "
              "CAST(TIME_CHG AS VARCHAR(30)) FROM DOC_MST");
    EXPECT_EQ(INVOICES_SQL.size(), 538u);
}

TEST(InvoiceMapper, CurrencyDefaultsToPln) {
    // Only a missing value is tried here; blank texts are covered through map_invoice below, where
    // " \t " ends as PLN too.
    EXPECT_EQ(currency_or_pln(std::nullopt), "PLN");
    EXPECT_EQ(currency_or_pln(std::string("EUR")), "EUR");
    EXPECT_EQ(currency_or_pln(std::string("eur")), "eur");  // no case change, no check of the code
}

TEST(InvoiceMapper, FullRowWithItsLines) {
    DetailGroups groups;
    // The lines are added with seq 2, then 1, and one of another document in between. The expected
    // items are b, then a: a group keeps the order of adding and is not sorted by seq.
    groups.add("FV/1", json{{"seq", 2}, {"item_name", "b"}});
    groups.add("FV/2", json{{"seq", 1}, {"item_name", "other document"}});
    groups.add("FV/1", json{{"seq", 1}, {"item_name", "a"}});
    auto m = map_invoice(full_row(), groups);
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->record.data.contains("items"));  // carried as finished text only
    // The change time 10:30:00.5000 appears twice without its fraction, with a T in
    // source_changed_at and a blank in mark. Integer keys become text in the ref fields (101 gives
    // "101"), while doc_number or pay_method stay numbers.
    const json expected = {
        {"entity", "invoice"},
        {"source_id", "FV/1"},
        {"source_changed_at", "2024-01-10T10:30:00"},
        {"mark", "2024-01-10 10:30:00"},
        {"is_deleted", false},
        {"data",
         {{"doc_type", "FV"},
          {"doc_number", 7},
          {"year", 2024},
          {"issue_date", "2024-01-10"},
          {"sale_date", "2024-01-09"},
          {"due_date", "2024-01-24"},
          {"customer_ref", "1"},
          {"customer_name", "Jan Kowalski"},
          {"customer_nip", "123-456-78-90"},
          {"net", "100.00"},
          {"vat", "23.00"},
          {"gross", "123.00"},
          {"is_paid", true},
          {"paid_amount", "123.00"},
          {"to_pay", "0.00"},
          {"pay_method", 1},
          {"closed", true},
          {"animal_ref", "101"},
          {"visit_ref", "1001"},
          {"total_services", "100.00"},
          {"total_goods", "23.00"},
          {"currency", "PLN"},
          {"is_proforma", false},
          {"correction_type", 0},
          {"printed_number", "FV 7/2024"},
          {"notes", "uwagi"},
          {"items", json::array({{{"item_name", "b"}, {"seq", 2}}, {{"item_name", "a"}, {"seq", 1}}})}}},
    };
    EXPECT_EQ(record_view(*m), expected);
    // Columns 1 to 26 give one field each; column 0 becomes source_id and column 27 the change
    // time. The items do not count, as they are not in record.data.
    EXPECT_EQ(m->record.data.size(), 26u);
}

TEST(InvoiceMapper, ValueRulesPerColumn) {
    DetailGroups groups;
    // The group is stored under FV/1 without blanks. The ids "FV/1    " and " FV/1 " must both
    // reach it, so the lookup ignores outer blanks although source_id keeps them.
    groups.add("FV/1", json{{"item_name", "a"}});
    // Each case gives the columns to replace, a JSON pointer into the record and the value
    // expected there. nullptr means that the field is present with null, ABSENT that the key is
    // missing altogether. Flags have three outcomes: tak, y and 1 give true, NIE, n, F and 0 give
    // false, while X, an empty text and NULL give null, so an unknown state is not reported as
    // unpaid.
    const std::vector<ValueCase> cases = {
        {"padded id kept as read", {{0, text_v("FV/1    ")}}, "/source_id", "FV/1    "},
        {"padded id finds its lines", {{0, text_v("FV/1    ")}}, "/data/items/0/item_name", "a"},
        {"id with blanks on both sides finds its lines", {{0, text_v(" FV/1 ")}}, "/data/items/0/item_name", "a"},
        {"document without lines", {{0, text_v("FV/9")}}, "/data/items", json::array()},
        {"blank id has no lines", {{0, text_v("   ")}}, "/data/items", json::array()},
        {"integer id as its digits", {{0, int_v(-12)}}, "/source_id", "-12"},
        {"doc type trimmed", {{1, text_v(" FV ")}}, "/data/doc_type", "FV"},
        {"negative number", {{2, int_v(-3)}}, "/data/doc_number", -3},
        {"number null", {{2, null_v()}}, "/data/doc_number", nullptr},
        {"year null", {{3, null_v()}}, "/data/year", nullptr},
        {"date kept as cast", {{4, text_v("2024-01-10 ")}}, "/data/issue_date", "2024-01-10"},
        {"blank date null", {{5, text_v("  ")}}, "/data/sale_date", nullptr},
        {"customer id as its digits", {{7, int_v(-4)}}, "/data/customer_ref", "-4"},
        {"customer name trimmed", {{8, text_v("  Gospodarstwo „Źrebię”  ")}}, "/data/customer_name", "Gospodarstwo „Źrebię”"},
        {"negative amount kept", {{10, text_v("-118.52")}}, "/data/net", "-118.52"},
        {"amount precision kept", {{12, text_v("141.0000")}}, "/data/gross", "141.0000"},
        {"paid tak", {{13, text_v("tak")}}, "/data/is_paid", true},
        {"paid y", {{13, text_v("y")}}, "/data/is_paid", true},
        {"paid 1", {{13, text_v("1")}}, "/data/is_paid", true},
        {"paid NIE", {{13, text_v("NIE")}}, "/data/is_paid", false},
        {"paid n", {{13, text_v("n")}}, "/data/is_paid", false},
        {"paid F", {{13, text_v("F")}}, "/data/is_paid", false},
        {"paid 0", {{13, text_v("0")}}, "/data/is_paid", false},
        {"paid X", {{13, text_v("X")}}, "/data/is_paid", nullptr},
        {"paid empty", {{13, text_v("")}}, "/data/is_paid", nullptr},
        {"paid null", {{13, null_v()}}, "/data/is_paid", nullptr},
        {"pay method negative", {{16, int_v(-2)}}, "/data/pay_method", -2},
        {"closed null", {{17, null_v()}}, "/data/closed", nullptr},
        {"closed N", {{17, text_v("N")}}, "/data/closed", false},
        {"animal null", {{18, null_v()}}, "/data/animal_ref", nullptr},
        {"visit as text", {{19, int_v(-5)}}, "/data/visit_ref", "-5"},
        {"visit null", {{19, null_v()}}, "/data/visit_ref", nullptr},
        {"currency null", {{22, null_v()}}, "/data/currency", "PLN"},
        {"currency empty", {{22, text_v("")}}, "/data/currency", "PLN"},
        {"currency blank", {{22, text_v(" \t ")}}, "/data/currency", "PLN"},
        {"currency trimmed", {{22, text_v(" EUR ")}}, "/data/currency", "EUR"},
        {"currency case kept", {{22, text_v("eur")}}, "/data/currency", "eur"},
        {"proforma T", {{23, text_v("T")}}, "/data/is_proforma", true},
        {"proforma blank", {{23, text_v(" ")}}, "/data/is_proforma", nullptr},
        {"correction negative", {{24, int_v(-1)}}, "/data/correction_type", -1},
        {"correction null", {{24, null_v()}}, "/data/correction_type", nullptr},
        {"printed number null", {{25, null_v()}}, "/data/printed_number", nullptr},
        {"notes keep inner line breaks", {{26, text_v("\n a\nb \n")}}, "/data/notes", "a\nb"},
        {"no change time: no source_changed_at", {{27, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{27, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{27, text_v("   ")}}, "/mark", ABSENT},
        {"change time without fraction", {{27, text_v("2024-03-05 14:07:09")}}, "/mark", "2024-03-05 14:07:09"},
        {"never deleted", {}, "/is_deleted", false},
    };
    // The helper passes a row only, so the lambda adds the groups that map_invoice also needs.
    expect_value_rules(full_row(), cases, [&](const DbRow& row) { return map_invoice(row, groups); });
}

TEST(InvoiceMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // The number after the overrides cuts the row: 27 leaves columns 0 to 26, so reading column 27
    // fails, while 0 leaves the row whole. The last three cases spoil two columns at once to pin
    // the reading order: id, change time, then data from column 1 upwards. With columns 8 and 20
    // both binary, the error is that of column 8.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, text_error(0)},
        {"binary id", {{0, bytes_v("x")}}, 0, text_error(0)},
        {"text in an integer column", {{2, text_v("7")}}, 0, opt_i32_error(2)},
        {"binary currency", {{22, bytes_v("x")}}, 0, opt_text_error(22)},
        {"row too short", {}, 27, opt_text_error(27)},
        {"id is read before the change time", {{0, null_v()}, {27, bytes_v("x")}}, 0, text_error(0)},
        {"change time is read before the data", {{1, bytes_v("x")}, {27, bytes_v("y")}}, 0, opt_text_error(27)},
        {"data in column order", {{8, bytes_v("x")}, {20, bytes_v("y")}}, 0, opt_text_error(8)},
    };
    const DetailGroups none;
    expect_read_errors(full_row(), cases, [&](const DbRow& row) { return map_invoice(row, none); });
}

TEST(InvoiceExport, LinesAreGroupedByDocumentInFetchOrder) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "invoices");
    // A failed job is an error in the result itself, a failed step an entry in report->errors, so
    // both are ruled out before the counts are read. The streamed front() is evaluated only when
    // its assertion fails, hence not on an empty list.
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.lines.size(), 7u);
    EXPECT_EQ(e.report->counts.at("invoices"), 7u);
    EXPECT_EQ(e.report->high_water_marks.at("invoices"), "2024-07-02 09:15:30");

    // The id with trailing blanks keeps them in source_id and still finds its lines, which came
    // interleaved with another document's.
    const auto padded = test::line_with_source_id(e.lines, "FV/2024/0101  ");
    // The next statements dereference the result, so the test has to stop here if no line was
    // found.
    ASSERT_TRUE(padded);
    // The item named second is expected before the one named first, because the lines keep the
    // order in which they were fetched.
    EXPECT_EQ(test::item_names(*padded), (std::vector<std::string>{"Druga pozycja", "Pierwsza pozycja"}));
    const json p = json::parse(*padded);
    EXPECT_EQ(p["data"]["currency"], "PLN");
    EXPECT_EQ(p["data"]["is_paid"], true);
    EXPECT_EQ(p["data"]["closed"], false);
    EXPECT_EQ(p["data"]["is_proforma"], false);

    // Both rows of the correction carry its whole list; amounts and numbers keep their sign.
    const auto twice = test::lines_with_source_id(e.lines, "KOR/2024/0001");
    // Two document rows share this id and both are exported, so source_id is not unique in the
    // file. The check also guards the access to twice[0] below.
    ASSERT_EQ(twice.size(), 2u);
    for (const auto& l : twice) {
        const json k = json::parse(l);
        EXPECT_EQ(k["data"]["currency"], "EUR");
        EXPECT_EQ(k["data"]["doc_number"], -1);
        // Parsed values are compared, so key order does not matter here. Taking the list for the
        // first row must not use it up, or the second would be left with an empty array.
        EXPECT_EQ(k["data"]["items"],
                  json::parse(R"([{"description":null,"discount_pct":"-5.00","doctor_ref":"2","gross_value":"-123.00",)"
                              R"("gtu":null,"item_name":"Korekta konsultacji","item_ref":"1040","net_value":"-100.00",)"
                              R"("price_gross":"123.00","price_net":"100.00","qty":"-1.000","seq":1,"unit":"usł.",)"
                              R"("vat_ref":"A","visit_ref":"-5"}])"));
    }
    const json first = json::parse(twice[0]);
    EXPECT_EQ(first["data"]["net"], "-100.00");
    EXPECT_EQ(first["data"]["pay_method"], -2);

    const json second = json::parse(*test::line_with_source_id(e.lines, "FV/2024/0002"));
    EXPECT_EQ(second["data"]["currency"], "eur");
    EXPECT_EQ(second["data"]["customer_name"], "Gospodarstwo Rolne „Źrebię” Sp. z o.o.");
    EXPECT_EQ(second["data"]["correction_type"], -1);
    EXPECT_EQ(test::item_names(second.dump()),
              (std::vector<std::string>{"Konsultacja lekarska – wyjazd nocny", "Ketamina 10% roztwór"}));
    EXPECT_EQ(json::parse(*test::line_with_source_id(e.lines, "PAR/2024/0003"))["data"]["currency"], "PLN");
    EXPECT_EQ(json::parse(*test::line_with_source_id(e.lines, "PAR/2024/0003"))["data"]["is_paid"], nullptr);

    // The raw text is compared, so key order and spacing count. A row with nothing but its id
    // still writes its data fields as null, except currency with PLN and items with an empty
    // array, and it has no source_changed_at. Keys in data are alphabetical, and items must fall
    // between issue_date and net although it is carried apart from the other fields.
    EXPECT_EQ(*test::line_with_source_id(e.lines, "FV/2024/0004"),
              R"({"entity":"invoice","source_system":"tessavo","source_id":"FV/2024/0004","is_deleted":false,"data":{)"
              R"("animal_ref":null,"closed":null,"correction_type":null,"currency":"PLN","customer_name":null,)"
              R"("customer_nip":null,"customer_ref":null,"doc_number":null,"doc_type":null,"due_date":null,"gross":null,)"
              R"("is_paid":null,"is_proforma":null,"issue_date":null,"items":[],"net":null,"notes":null,)"
              R"("paid_amount":null,"pay_method":null,"printed_number":null,"sale_date":null,"to_pay":null,)"
              R"("total_goods":null,"total_services":null,"vat":null,"visit_ref":null,"year":null}})");

    // Lines without a document, with a blank one, or of a document that is not there appear nowhere.
    for (const auto& l : e.lines)
        for (const char* name : {"Pozycja bez dokumentu", "Pozycja z pustym numerem dokumentu", "dokument usunięty"})
            EXPECT_EQ(l.find(name), std::string::npos) << name;
}

// A missing line table ends the step before any document is read; its file stays empty.
TEST(InvoiceExport, FailingLinesQueryEndsTheStepWithAnEmptyFile) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    test::FakeApp app;
    auto cfg = test::export_config(dir.path, {"invoices"});
    // Only the connection differs from a normal export; this database makes the lines query fail.
    cfg.conn = test::test_db().conn(test::test_db().partial);
    auto r = run_extraction_job(app, cfg);
    // The job as a whole still succeeds, and the failure of the step is found in the report, with
    // the step's name in front.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->errors.size(), 1u);
    // A search with rfind from position 0 can match only at the start, so 0 means that the message
    // begins with this text.
    EXPECT_EQ(r->errors[0].rfind("invoices: sql error -204: ", 0), 0u) << r->errors[0];
    EXPECT_NE(r->errors[0].find("DOC_DTL"), std::string::npos) << r->errors[0];
    // file_size throws for a missing file, so this also shows that the file was created. Its
    // presence therefore does not prove success; the entry missing from counts tells the
    // difference.
    EXPECT_EQ(std::filesystem::file_size(dir.path / "invoices.ndjson"), 0u);
    EXPECT_FALSE(r->counts.contains("invoices"));
}
