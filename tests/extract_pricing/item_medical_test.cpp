#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "extract_pricing/pricing.h"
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
DbValue float_value(double f) {
    DbValue v;
    v.kind = DbValue::Kind::Float;
    v.f = f;
    return v;
}
DbValue bytes_value(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Bytes;
    v.text = std::move(s);
    return v;
}

using Overrides = std::vector<std::pair<std::size_t, DbValue>>;

DbRow item_row(const Overrides& overrides = {}) {
    DbRow row;
    row.values = {int_value(1042), text_value("1234/2015"), text_value("5-7 dni"),
                  text_value("Podawać doustnie co 12 godzin.\nNie stosować u królików."), text_value("5531"),
                  int_value(7)};
    for (const auto& [i, v] : overrides) row.values.at(i) = v;
    return row;
}

const json FULL_DATA = json::parse(R"({
  "authorization": "1234/2015", "drug_id": "5531", "drug_package": 7,
  "instruction": "Podawać doustnie co 12 godzin.\nNie stosować u królików.", "item_ref": "1042",
  "treatment_time": "5-7 dni"
})");

}  // namespace

TEST(ItemMedicalSql, IsTheWholeTableQuery) {
    EXPECT_EQ(ITEM_MEDICAL_SQL,
              "SELECT ITEM_ID, POZWOLENIE, TREAT_TIME, INSTRUCTION, EKLZG_DRUG_ID, EKLZG_DRUG_PCKG FROM ITEM_MED");
    EXPECT_EQ(ITEM_MEDICAL_SQL.size(), 97u);
}

TEST(ItemMedicalMapper, Rows) {
    struct Case {
        const char* name;
        Overrides columns;
        std::string id;
        json changes;  // pointer -> value, against FULL_DATA
    };
    const Case cases[] = {
        {"a full row", {}, "1042", json::object()},
        {"text id kept as read", {{0, text_value(" A-12 ")}}, " A-12 ", {{"/item_ref", " A-12 "}}},
        {"negative id", {{0, int_value(-3)}}, "-3", {{"/item_ref", "-3"}}},
        {"numeric drug id stays text", {{4, int_value(5531)}}, "1042", {{"/drug_id", "5531"}}},
        {"padded texts", {{1, text_value(" 987/2019 ")}, {4, text_value("  889  ")}}, "1042",
         {{"/authorization", "987/2019"}, {"/drug_id", "889"}}},
        {"blank texts", {{1, text_value("   ")}, {2, text_value("")}, {3, text_value("\r\n")}}, "1042",
         {{"/authorization", nullptr}, {"/treatment_time", nullptr}, {"/instruction", nullptr}}},
        {"NULLs", {{1, null_value()}, {2, null_value()}, {3, null_value()}, {4, null_value()}, {5, null_value()}},
         "1042",
         {{"/authorization", nullptr}, {"/treatment_time", nullptr}, {"/instruction", nullptr},
          {"/drug_id", nullptr}, {"/drug_package", nullptr}}},
        {"negative package", {{5, int_value(-1)}}, "1042", {{"/drug_package", -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_item_medical(item_row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, "item_medical");
        EXPECT_EQ(m->record.source_id, c.id);
        EXPECT_FALSE(m->record.source_changed_at.has_value());
        EXPECT_FALSE(m->record.is_deleted);
        json expected = FULL_DATA;
        for (const auto& [pointer, value] : c.changes.items()) expected[json::json_pointer(pointer)] = value;
        EXPECT_EQ(m->record.data, expected);
        EXPECT_FALSE(m->mark_candidate.has_value());
    }
}

TEST(ItemMedicalMapper, ColumnReadFailuresPassThrough) {
    const DbRow probe = item_row({{3, bytes_value("\x01")}, {5, float_value(7.5)}});
    DbRow short_row = item_row();
    short_row.values.resize(5);
    struct Case {
        const char* name;
        DbRow row;
        std::string expected;
    };
    const Case cases[] = {
        {"NULL ITEM_ID", item_row({{0, null_value()}}), "error: Found a null value where a value was required"},
        {"NULL ITEM_ID before a broken package", item_row({{0, null_value()}, {5, float_value(7.5)}}),
         "error: Found a null value where a value was required"},
        {"binary data in INSTRUCTION", item_row({{3, bytes_value("\x01")}}), probe.opt_text(3).error().text()},
        {"a package that is no integer", item_row({{5, float_value(7.5)}}), probe.opt_i32(5).error().text()},
        {"INSTRUCTION before the package", probe, probe.opt_text(3).error().text()},
        {"missing package column", short_row, "error: This index doesn't exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_item_medical(c.row);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.expected);
    }
}

TEST(ItemMedicalExport, LineMatchesGolden) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "item_medical");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("item_medical"), e.lines.size());
    const auto line = test::line_with_source_id(e.lines, "1042");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, test::golden("item_medical.ndjson"));
}
