#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/extraction.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"

using namespace orlenta;
using nlohmann::json;

namespace {

using Ids = std::vector<std::string>;

// Later than every change in the fixture database.
const std::string FUTURE = "2999-01-01 00:00:00";

// An incremental run from a mark and the ids it reads, sorted.
struct Incremental {
    std::string since;
    Ids ids;
};

// A master that carries its details, and their names: whatever run writes it, writes it with all
// of them.
struct Details {
    std::string id;
    std::vector<std::string> names;
};

// One entity step over the fixture database.
struct Entity {
    std::string stem;
    std::string golden_id;  // the source id of the line in tests/golden/<stem>.ndjson
    // The latest change time, the mark of every run that reads that row. None: the table has no
    // change time and no deletion flag, and every run reads it whole.
    std::optional<std::string> mark;
    std::vector<Incremental> incremental;
    std::optional<std::string> undated = std::nullopt;  // a row without a change time
    std::string detail_list = "items";                 // the member of "data" that holds the details
    std::string detail_name = "item_name";             // the member that names one detail
    std::vector<Details> details = {};
};

void PrintTo(const Entity& e, std::ostream* os) { *os << e.stem; }

const std::vector<Entity> ENTITIES = {
    // The fixture's latest change has the smaller fraction: marks compare whole seconds. Customer 3
    // changed within the mark's second, after it: read again.
    {.stem = "customers", .golden_id = "3", .mark = "2024-06-03 17:22:49",
     .incremental = {{"2024-05-17 09:41:07", {"3", "5", "6"}}}, .undated = "4"},
    // 1003 changed within the mark's second, after it.
    {.stem = "visits", .golden_id = "1001", .mark = "2024-06-20 16:45:10",
     .incremental = {{"2024-05-17 09:41:07", {"1003", "1005", "1006"}}}, .undated = "1004"},
    // 1003 changed within the mark's second, after it. Both rows of visit 1901 carry its whole list.
    {.stem = "treatments", .golden_id = "1001", .mark = "2024-06-15 12:00:00",
     .incremental = {{"2024-05-17 09:41:07", {"1003", "1005", "1901"}}}, .undated = "1002",
     .details = {{"1003", {"Ketamina 10% roztwór do wstrzykiwań", "Konsultacja lekarska – wyjazd nocny"}},
                 {"1901", {"A null", "C other text", "E NIE", "G blank", "I n"}}}},
    // 5001 changed before the mark; its visit's items still come with 5002.
    {.stem = "prescriptions", .golden_id = "5001", .mark = "2024-06-20 16:50:00",
     .incremental = {{"2024-01-20 00:00:00", {"5002", "5003", "5004"}}}, .undated = "5005",
     .detail_name = "item_desc",
     .details = {{"5002", {"Amoksycylina 250 mg tabletki", "Ketamina 10% roztwór", "Maść łagodząca – receptura"}}}},
    // 7002's later fraction does not outrank 7004's later second; 7002 changed within the mark's
    // second, after it: read again.
    {.stem = "exams", .golden_id = "7001", .mark = "2024-06-10 08:30:00",
     .incremental = {{"2024-05-17 09:41:07", {"7002", "7004"}}}, .undated = "7003"},
    // Results are filtered by their own change time, never by their measurements'. 1001 changed
    // within the second of the second mark, after it.
    {.stem = "lab_results", .golden_id = "1001", .mark = "2024-06-20 17:00:00",
     .incremental = {{"2024-06-10 12:59:59", {"1005", "1006"}}, {"2024-01-11 08:00:00", {"1001", "1005", "1006"}}},
     .undated = "1002", .detail_list = "measurements", .detail_name = "name",
     .details = {{"1001", {"Hemoglobina", "Leukocyty", "Ocena rozmazu krwi"}}}},
    {.stem = "treatment_cards", .golden_id = "1003-1", .mark = std::nullopt,
     .incremental = {{"2024-05-17 09:41:07",
                      {"-1302-3", "0", "1001-1", "1003-0", "1003-1", "1003-2", "1300-2", "1300-2", "1301--3"}}}},
    {.stem = "vaccinations", .golden_id = "16-1-8-2024", .mark = std::nullopt,
     .incremental = {{"2024-05-17 09:41:07",
                      {"-0-0-0", "-0-0-0", "15-2-7-2024", "16-1-8-2024", "17-1--3-2023", "17-1--3-2023"}}}},
    // 3001 changed within the mark's second, after it: read again. 3003 is older.
    {.stem = "hospitalizations", .golden_id = "3001", .mark = "2024-06-12 18:00:00",
     .incremental = {{"2024-05-17 09:41:07", {"3001", "3002"}}}, .undated = "3004"},
    // 4001 changed before the mark.
    {.stem = "observations", .golden_id = "4001", .mark = "2024-06-02 09:30:00",
     .incremental = {{"2024-01-17 15:00:01", {"4002"}}}, .undated = "4003"},
    {.stem = "epicrises", .golden_id = "1001", .mark = std::nullopt,
     .incremental = {{"2024-05-17 09:41:07", {"1001", "1003", "1003", "1005", "1006", "1999"}}}},
    // FV/2024/0002 changed at exactly the mark and is not read again; the first row of the
    // correction is older, the second newer.
    {.stem = "invoices", .golden_id = "FV/2024/0001", .mark = "2024-07-02 09:15:30",
     .incremental = {{"2024-05-17 10:00:00", {"FV/2024/0101  ", "KOR/2024/0001", "PAR/2024/0003"}}},
     .undated = "FV/2024/0004",
     .details = {{"KOR/2024/0001", {"Korekta konsultacji"}}, {"FV/2024/0101  ", {"Druga pozycja", "Pierwsza pozycja"}}}},
    // 6003 changed at exactly the mark.
    {.stem = "payments", .golden_id = "6003", .mark = "2024-06-20 16:58:30",
     .incremental = {{"2024-06-20 16:57:00", {"6004"}}}, .undated = "6005"},
    // 8003 changed at exactly the mark; 8103 long before it.
    {.stem = "attachments", .golden_id = "8001", .mark = "2024-07-05 13:00:00",
     .incremental = {{"2024-06-11 08:20:00", {"-8106", "8101", "8102", "8104", "8105", "8107"}}}, .undated = "8004"},
    // Item 1042 changed exactly at the mark and is not read again.
    {.stem = "price_tiers", .golden_id = "1040", .mark = "2024-05-17 09:41:07",
     .incremental = {{"2024-02-01 12:00:00", {"1043"}}}, .undated = "1044"},
    // 1-1043 changed within the mark's second, after it: read again. 1-1042 is older; the row
    // without a warehouse or an item has no change time.
    {.stem = "stock", .golden_id = "1-1043", .mark = "2024-06-12 11:11:11",
     .incremental = {{"2024-05-17 09:41:07", {"-1045", "1-1043", "2-1042"}}}, .undated = "-"},
    {.stem = "item_medical", .golden_id = "1042", .mark = std::nullopt,
     .incremental = {{"2024-05-17 09:41:07", {"1041", "1042", "1045", "1099"}}}},
    {.stem = "customer_prices", .golden_id = "2-1040", .mark = std::nullopt,
     .incremental = {{"2024-05-17 09:41:07", {"-", "-1043", "1-1042", "1-1042", "2-1040", "3-"}}}},
    // 1042-1 changed exactly at the mark and is not read again.
    {.stem = "item_dosing", .golden_id = "1045-3", .mark = "2024-06-12 11:11:11",
     .incremental = {{"2024-02-01 12:00:00", {"1042-2", "1045-3"}}}, .undated = "-"},
};

std::vector<std::string> detail_names(const Entity& e, const std::string& line) {
    const json record = json::parse(line);
    std::vector<std::string> names;
    for (const auto& d : record.at("data").at(e.detail_list)) names.push_back(d[e.detail_name].get<std::string>());
    return names;
}

// What every run writes of the entity, whatever it reads.
void expect_lines(const Entity& e, const std::vector<std::string>& lines) {
    if (!e.mark) {
        for (const auto& l : lines) {
            const json j = json::parse(l);
            EXPECT_FALSE(j.contains("source_changed_at")) << l;
            EXPECT_EQ(j["is_deleted"], false) << l;
        }
    }
    for (const auto& d : e.details)
        for (const auto& l : test::lines_with_source_id(lines, d.id)) EXPECT_EQ(detail_names(e, l), d.names) << d.id;
}

std::vector<std::string> lines_of(const std::filesystem::path& dir, const Entity& e) {
    return test::file_lines(dir / (e.stem + ".ndjson"));
}

class EntityExport : public testing::TestWithParam<Entity> {};

TEST_P(EntityExport, FullRunWritesTheGoldenLineAndTheMark) {
    REQUIRE_TEST_DB();
    const Entity& e = GetParam();
    test::TempDir dir;
    auto run = test::export_entity(dir.path, e.stem);
    ASSERT_TRUE(run.report) << run.report.error();
    ASSERT_TRUE(run.report->errors.empty()) << run.report->errors.front();
    ASSERT_NO_FATAL_FAILURE(test::expect_golden_line(run.lines, e.golden_id, e.stem));
    EXPECT_EQ(run.report->counts.at(e.stem), run.lines.size());
    ASSERT_TRUE(run.report->high_water_marks.contains(e.stem));
    EXPECT_EQ(run.report->high_water_marks.at(e.stem), e.mark);
    if (e.undated) {
        const auto line = test::line_with_source_id(run.lines, *e.undated);
        ASSERT_TRUE(line) << *e.undated;
        EXPECT_EQ(line->find("source_changed_at"), std::string::npos) << *line;
    }
    if (!e.mark) {
        for (const auto& inc : e.incremental) EXPECT_EQ(test::sorted_source_ids(run.lines), inc.ids);
    }
    expect_lines(e, run.lines);
}

TEST_P(EntityExport, IncrementalRunReadsWhatChangedAfterTheMark) {
    REQUIRE_TEST_DB();
    const Entity& e = GetParam();
    for (const auto& inc : e.incremental) {
        SCOPED_TRACE(inc.since);
        test::TempDir dir;
        auto report = test::export_since(dir.path, e.stem, inc.since);
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->errors.empty()) << report->errors.front();
        const auto lines = lines_of(dir.path, e);
        EXPECT_EQ(test::sorted_source_ids(lines), inc.ids);
        EXPECT_EQ(report->counts.at(e.stem), inc.ids.size());
        ASSERT_TRUE(report->high_water_marks.contains(e.stem));
        EXPECT_EQ(report->high_water_marks.at(e.stem), e.mark);
        expect_lines(e, lines);
    }
}

TEST_P(EntityExport, IncrementalRunFromAFutureMarkReadsOnlyATableWithoutChangeTimes) {
    REQUIRE_TEST_DB();
    const Entity& e = GetParam();
    test::TempDir full_dir, dir;
    const auto full = test::export_entity(full_dir.path, e.stem);
    ASSERT_TRUE(full.report) << full.report.error();
    auto report = test::export_since(dir.path, e.stem, FUTURE);
    ASSERT_TRUE(report) << report.error();
    ASSERT_TRUE(report->errors.empty()) << report->errors.front();
    const auto lines = lines_of(dir.path, e);
    EXPECT_EQ(lines, e.mark ? std::vector<std::string>{} : full.lines);
    EXPECT_EQ(report->counts.at(e.stem), lines.size());
    ASSERT_TRUE(report->high_water_marks.contains(e.stem));
    EXPECT_EQ(report->high_water_marks.at(e.stem), std::nullopt);
    expect_lines(e, lines);
}

TEST_P(EntityExport, AMarkCountsOnlyInAnIncrementalRunOfItsEntity) {
    REQUIRE_TEST_DB();
    const Entity& e = GetParam();
    test::TempDir full_dir;
    const auto full = test::export_entity(full_dir.path, e.stem);
    ASSERT_TRUE(full.report) << full.report.error();
    ASSERT_FALSE(full.lines.empty());
    auto expect_whole_table = [&](const Result<ExtractReport>& report, const std::filesystem::path& dir) {
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->errors.empty()) << report->errors.front();
        const auto lines = lines_of(dir, e);
        EXPECT_EQ(lines, full.lines);
        EXPECT_EQ(report->counts.at(e.stem), lines.size());
        ASSERT_TRUE(report->high_water_marks.contains(e.stem));
        EXPECT_EQ(report->high_water_marks.at(e.stem), e.mark);
        expect_lines(e, lines);
    };
    {
        SCOPED_TRACE("a full run with a mark for the entity");
        test::TempDir dir;
        expect_whole_table(test::export_since(dir.path, e.stem, FUTURE, "full"), dir.path);
    }
    {
        SCOPED_TRACE("an incremental run with a mark for another entity only");
        test::TempDir dir;
        test::FakeApp app;
        ExtractConfig cfg = test::export_config(dir.path, {e.stem}, "incremental");
        cfg.high_water = std::map<std::string, std::string>{{e.stem == "visits" ? "customers" : "visits", FUTURE}};
        expect_whole_table(run_extraction_job(app, cfg), dir.path);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixture, EntityExport, testing::ValuesIn(ENTITIES),
                         [](const testing::TestParamInfo<Entity>& info) { return info.param.stem; });

}  // namespace
