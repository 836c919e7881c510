/*
 * Pins how a LECZ_MST row becomes a treatment record with the items of its visit, and how the
 * export job writes such records as lines. The mapper tests build rows in memory, fill a
 * DetailGroups by visit id first and pass both to map_treatment, so they need no database. Their
 * case tables override columns of one full row and name the value or error expected. The export
 * tests run the job on test databases and read back its report and files.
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

namespace {

// A LECZ_MST row with every column filled, in the kinds the database delivers for the query.
DbRow full_row() {
    // Case tables below override columns by index, and the indexes follow the select list of
    // TREATMENTS_SQL, from WIZ_ID at 0 to TIME_CHG at 7. Dates and times are text because the
    // query casts them.
    return row_of({int_v(1001), text_v("2024-01-10"), int_v(101), int_v(1), int_v(4), text_v("notatka"), text_v("N"),
                   text_v("2024-01-10 10:15:22.3750")});
}

}  // namespace

// The whole text is compared because rows are read by position: a column moved in the select list
// could put its value under another key without an error. Change the statement, the mapper's
// indexes and the rows built here together.
TEST(TreatmentMapper, StatementsAreExact) {
    EXPECT_EQ(TREATMENT_ITEMS_SQL,
              "SELECT WIZ_ID, ITEM_ID, ITEM_NAME, DAWKA, DAWKA_DAYS, OPIS, CAST(QTY AS VARCHAR(30)), JM, CAST(PRICE AS "
              "VARCHAR(30)), CAST(CENA_RABAT_BRT AS VARCHAR(30)), SERIA, KARENCJA, KARENCJA2, KAR_JAJA, KAR_MIOD, "
              "TYP_POD, DOCTOR_ID, IS_DELETED, CAST(DATA AS VARCHAR(30)) FROM LECZ_DTL");
    EXPECT_EQ(TREATMENTS_SQL,
              "SELECT WIZ_ID, CAST(DATA AS VARCHAR(30)), ANI_ID, CUST_ID, DOCTOR_ID, NOTES, IS_DELETED, "
              "CAST(TIME_CHG AS VARCHAR(30)) FROM LECZ_MST");
}

TEST(TreatmentMapper, FullRowWithItsVisitsItems) {
    // Visit 1002 is added between the two items of 1001, so the expected list a, b shows that
    // grouping goes by key and keeps the order of adding.
    DetailGroups groups;
    groups.add("1001", json{{"item_name", "a"}, {"qty", "1.000"}});
    groups.add("1002", json{{"item_name", "other visit"}});
    groups.add("1001", json{{"item_name", "b"}, {"qty", nullptr}});
    auto m = map_treatment(full_row(), groups);
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->record.data.contains("items"));  // carried as finished text only
    // The change time 10:15:22.3750 loses its fraction in both places: source_changed_at gets the
    // T form, while mark keeps the blank between date and time.
    const json expected = {
        {"entity", "treatment"},
        {"source_id", "1001"},
        {"source_changed_at", "2024-01-10T10:15:22"},
        {"mark", "2024-01-10 10:15:22"},
        {"is_deleted", false},
        {"data",
         {{"visit_ref", "1001"},
          {"date", "2024-01-10"},
          {"animal_ref", "101"},
          {"customer_ref", "1"},
          {"doctor_ref", "4"},
          {"notes", "notatka"},
          {"items", json::array({{{"item_name", "a"}, {"qty", "1.000"}}, {{"item_name", "b"}, {"qty", nullptr}}})}}},
    };
    EXPECT_EQ(record_view(*m), expected);
}

TEST(TreatmentMapper, ValueRulesPerColumn) {
    DetailGroups groups;
    groups.add("-7", json{{"item_name", "negative visit"}});
    groups.add("1001", json{{"item_name", "a"}});
    // Missing input ends in two ways: an empty data column stays as a null key, but an empty
    // change time drops source_changed_at and mark altogether, which ABSENT stands for. In the
    // deletion flag TAK, tak, t and 1 mean true after trimming; null, NIE and the unknown YES mean
    // false. Visit 1002 has no group, so its items are an empty array, not null.
    const std::vector<ValueCase> cases = {
        {"negative id, in source_id", {{0, int_v(-7)}}, "/source_id", "-7"},
        {"negative id, in visit_ref", {{0, int_v(-7)}}, "/data/visit_ref", "-7"},
        {"negative id finds its items", {{0, int_v(-7)}}, "/data/items/0/item_name", "negative visit"},
        {"visit without items", {{0, int_v(1002)}}, "/data/items", json::array()},
        {"date trimmed", {{1, text_v(" 2024-01-10 ")}}, "/data/date", "2024-01-10"},
        {"date null", {{1, null_v()}}, "/data/date", nullptr},
        {"animal null", {{2, null_v()}}, "/data/animal_ref", nullptr},
        {"customer null", {{3, null_v()}}, "/data/customer_ref", nullptr},
        {"doctor null", {{4, null_v()}}, "/data/doctor_ref", nullptr},
        {"negative doctor as text", {{4, int_v(-2)}}, "/data/doctor_ref", "-2"},
        {"notes trimmed, inner line breaks kept", {{5, text_v("\r\n a\nb \t")}}, "/data/notes", "a\nb"},
        {"blank notes null", {{5, text_v(" \xC2\xA0\xE3\x80\x80 ")}}, "/data/notes", nullptr},
        {"deleted TAK", {{6, text_v("TAK")}}, "/is_deleted", true},
        {"deleted t with blanks", {{6, text_v(" t ")}}, "/is_deleted", true},
        {"deleted 1", {{6, text_v("1")}}, "/is_deleted", true},
        {"deleted row keeps its items", {{6, text_v("tak")}}, "/data/items/0/item_name", "a"},
        {"deleted NIE", {{6, text_v("NIE")}}, "/is_deleted", false},
        {"deleted null", {{6, null_v()}}, "/is_deleted", false},
        {"deleted unknown text", {{6, text_v("YES")}}, "/is_deleted", false},
        {"no change time: no source_changed_at", {{7, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{7, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{7, text_v("   ")}}, "/mark", ABSENT},
        {"change time without fraction", {{7, text_v("2024-03-05 14:07:09")}}, "/source_changed_at", "2024-03-05T14:07:09"},
    };
    expect_value_rules(full_row(), cases, [&](const DbRow& row) { return map_treatment(row, groups); });
}

TEST(TreatmentMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // Where a case spoils two columns, the index in the expected error tells which was read first:
    // with 4 and 7 both bad the error names 7, so the change time comes before the data. The
    // number after the overrides cuts the row: 7 leaves columns 0 to 6, and reading column 7
    // fails.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"text id", {{0, text_v("1001")}}, 0, i32_error(0)},
        {"text in the doctor column", {{4, text_v("4")}}, 0, opt_i32_error(4)},
        {"binary notes", {{5, bytes_v("x")}}, 0, opt_text_error(5)},
        {"row too short", {}, 7, opt_text_error(7)},
        {"id is read before the change time", {{0, null_v()}, {7, bytes_v("x")}}, 0, i32_error(0)},
        {"change time is read before the data", {{4, text_v("4")}, {7, bytes_v("x")}}, 0, opt_text_error(7)},
        {"data is read before the deletion flag", {{5, bytes_v("x")}, {6, bytes_v("y")}}, 0, opt_text_error(5)},
        {"deletion flag", {{6, bytes_v("y")}}, 0, opt_text_error(6)},
    };
    const DetailGroups none;
    expect_read_errors(full_row(), cases, [&](const DbRow& row) { return map_treatment(row, none); });
}

TEST(TreatmentExport, ItemsAreGroupedByVisitInFetchOrder) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "treatments");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    // The count goes by written lines, so visit 1901 with its two master rows counts twice.
    EXPECT_EQ(e.report->counts.at("treatments"), e.lines.size());
    EXPECT_EQ(e.lines.size(), 6u);
    EXPECT_EQ(e.report->high_water_marks.at("treatments"), "2024-06-15 12:00:00");

    // Both rows of the same visit carry its whole list; deleted details and the detail without
    // a visit in between are in no list, whatever the spelling of the flag.
    const auto twice = test::lines_with_source_id(e.lines, "1901");
    ASSERT_EQ(twice.size(), 2u);
    // The gaps B, D, F and H are names the last loop requires to be absent. The second row must
    // find the same list as the first, so mapping a row may not take the items out of their group.
    const std::vector<std::string> kept = {"A null", "C other text", "E NIE", "G blank", "I n"};
    EXPECT_EQ(test::item_names(twice[0]), kept);
    EXPECT_EQ(test::item_names(twice[1]), kept);

    const json deleted = json::parse(*test::line_with_source_id(e.lines, "1003"));
    EXPECT_TRUE(deleted["is_deleted"].get<bool>());
    EXPECT_EQ(test::item_names(deleted.dump()),
              (std::vector<std::string>{"Ketamina 10% roztwór do wstrzykiwań", "Konsultacja lekarska – wyjazd nocny"}));
    EXPECT_EQ(deleted["data"]["items"][0]["withdrawal"],
              json({{"eggs", nullptr}, {"honey", "nie dotyczy"}, {"meat", "1 dzień"}, {"milk", "1 dzień"}}));
    EXPECT_EQ(deleted["data"]["items"][1]["administration_type"], 0);

    // Comparing the raw line also fixes the order of the keys: those in data are alphabetical, and
    // the items text has to land in its place between doctor_ref and notes.
    EXPECT_EQ(*test::line_with_source_id(e.lines, "1005"),
              R"({"entity":"treatment","source_system":"tessavo","source_id":"1005","source_changed_at":"2024-06-10T08:30:00",)"
              R"("is_deleted":false,"data":{"animal_ref":"105","customer_ref":"3","date":"2024-06-10","doctor_ref":"3",)"
              R"("items":[],"notes":null,"visit_ref":"1005"}})");
    // Without a change time source_changed_at is left out of the line, while the empty data
    // columns are written as null.
    EXPECT_EQ(*test::line_with_source_id(e.lines, "1002"),
              R"({"entity":"treatment","source_system":"tessavo","source_id":"1002","is_deleted":false,"data":{)"
              R"("animal_ref":null,"customer_ref":null,"date":null,"doctor_ref":null,"items":[],"notes":null,)"
              R"("visit_ref":"1002"}})");

    // Details of visits without a treatment row, without a visit, or deleted, appear nowhere.
    for (const auto& l : e.lines)
        for (const char* name : {"bez wizyty", "bez zabiegu", "Pozycja bez wizyty", "wizyta usunięta", "wpis anulowany",
                                 "B TAK", "D tak", "F 1", "H y"})
            EXPECT_EQ(l.find(name), std::string::npos) << name;
}

// A missing detail table ends its step before any master is read (the master table is missing
// too, so the error names the detail table only when the details came first); the next step
// and the manifest still run.
TEST(TreatmentExport, FailingDetailQueryEndsOnlyItsOwnStep) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    test::FakeApp app;
    auto cfg = test::export_config(dir.path, {"treatments", "prescriptions"});
    cfg.conn = test::test_db().conn(test::test_db().partial);
    auto r = run_extraction_job(app, cfg);
    // The job itself returns a result; a failed step shows up in errors, prefixed with its name.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->errors.size(), 2u);
    EXPECT_EQ(r->errors[0].rfind("treatments: sql error -204: ", 0), 0u) << r->errors[0];
    EXPECT_NE(r->errors[0].find("LECZ_DTL"), std::string::npos) << r->errors[0];
    EXPECT_EQ(r->errors[1].rfind("prescriptions: sql error -204: ", 0), 0u) << r->errors[1];
    EXPECT_NE(r->errors[1].find("REC_DTL"), std::string::npos) << r->errors[1];
    for (const char* file : {"treatments.ndjson", "prescriptions.ndjson"}) {
        // A failed step still leaves its output file, with no line in it, so the failure has to be
        // read from the report.
        ASSERT_TRUE(std::filesystem::exists(dir.path / file)) << file;
        EXPECT_EQ(std::filesystem::file_size(dir.path / file), 0u) << file;
    }
    // A failed step gets no count, not even 0, and no mark.
    EXPECT_TRUE(r->counts.empty());
    EXPECT_TRUE(r->high_water_marks.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.path / "manifest.json"));
}
