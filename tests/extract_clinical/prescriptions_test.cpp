/*
 * Exports prescriptions from the fixture database and checks the written lines, with no direct
 * calls to a mapper. Items hang on the visit and not on the prescription, so the first test looks
 * at shared, empty and orphaned lists. The second goes through the spellings of a yes/no flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_clinical/clinical.h"
#include "support/export_helpers.h"

using namespace orlenta;
using nlohmann::json;

namespace {

// A missing line is recorded as a failure with its id and gives a null value, so the empty
// optional is not dereferenced.
json line_json(const std::vector<std::string>& lines, const std::string& id) {
    auto l = test::line_with_source_id(lines, id);
    EXPECT_TRUE(l) << "no line " << id;
    return l ? json::parse(*l) : json();
}

}  // namespace

TEST(PrescriptionExport, ItemsBelongToTheVisit) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "prescriptions");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    // The ids are compared in sorted order, so the test does not depend on the order in which the
    // lines were written.
    EXPECT_EQ(test::sorted_source_ids(e.lines),
              (std::vector<std::string>{"5001", "5002", "5003", "5004", "5005", "5901"}));
    EXPECT_EQ(e.report->counts.at("prescriptions"), 6u);
    EXPECT_EQ(e.report->high_water_marks.at("prescriptions"), "2024-06-20 16:50:00");

    // Two prescriptions of one visit carry the same whole list, in the order of the details.
    const json first = line_json(e.lines, "5001");
    const json second = line_json(e.lines, "5002");
    ASSERT_EQ(first["data"]["items"].size(), 3u);
    EXPECT_EQ(second["data"]["items"], first["data"]["items"]);
    EXPECT_EQ(second["data"]["notes"], "Recepta kontynuacyjna.\nWydano po wizycie kontrolnej.");

    // No visit: no lookup, so the details without a visit do not come along.
    const json no_visit = line_json(e.lines, "5003");
    EXPECT_EQ(no_visit["data"]["visit_ref"], nullptr);
    EXPECT_EQ(no_visit["data"]["items"], json::array());
    EXPECT_EQ(line_json(e.lines, "5004")["data"]["items"], json::array());

    // This compares the raw text and not parsed JSON, so it also fixes the key order, the spacing
    // and the explicit nulls. There is no source_changed_at key in the line.
    EXPECT_EQ(*test::line_with_source_id(e.lines, "5005"),
              R"({"entity":"prescription","source_system":"tessavo","source_id":"5005","is_deleted":false,"data":{)"
              R"("animal_ref":null,"customer_ref":null,"date":null,"doctor_ref":null,"items":[],"notes":null,)"
              R"("visit_ref":null}})");

    for (const auto& l : e.lines) {
        EXPECT_FALSE(json::parse(l)["is_deleted"].get<bool>()) << l;
        for (const char* orphan : {"Pozycja bez wizyty", "nieistniejącej wizyty"})
            EXPECT_EQ(l.find(orphan), std::string::npos) << orphan;
    }
}

TEST(PrescriptionExport, PsychotropicFlagSpellings) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "prescriptions");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    // Each fixture item is named after the flag text it holds.
    const std::vector<std::pair<std::string, json>> expected = {
        {"TAK", true}, {"T", true},     {"y", true},        {"1", true},         {"nie", false}, {"F", false},
        {"n", false},  {"0", false},    {"null", nullptr},  {"blank", nullptr},  {"YES", nullptr},
    };
    // The loop pairs items and expectations by index, so the fixture order matters as well as the
    // spellings.
    const json items = line_json(e.lines, "5901")["data"]["items"];
    // A differing size must end the test here, because the loop indexes items up to the size of
    // the expected list.
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(items[i]["item_desc"], expected[i].first);
        // The flag has three outcomes: y is true, n is false, and YES is null because only whole
        // known words count.
        EXPECT_EQ(items[i]["is_psychotropic"], expected[i].second) << expected[i].first;
    }
}
