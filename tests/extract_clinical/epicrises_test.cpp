#include <gtest/gtest.h>

#include <utility>

#include "extract_clinical/clinical.h"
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
DbValue bytes_value(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Bytes;
    v.text = std::move(s);
    return v;
}

DbRow epicrisis_row(DbValue wiz_id, DbValue text) {
    DbRow row;
    row.values = {std::move(wiz_id), std::move(text)};
    return row;
}

}  // namespace

TEST(EpicrisisSql, IsTheWholeTableQuery) {
    EXPECT_EQ(EPICRISES_SQL, "SELECT WIZ_ID, EPIKRYZA FROM EPIKRYZA");
    EXPECT_EQ(EPICRISES_SQL.size(), 37u);
}

TEST(EpicrisisMapper, Rows) {
    struct Case {
        const char* name;
        DbValue wiz_id;
        DbValue text;
        std::string id;
        json text_json;
    };
    const Case cases[] = {
        {"text with Polish letters and inner line breaks, ends trimmed", int_value(4411),
         text_value("\r\n  Koń przyjęty z objawami ostrej kolki.\nBadanie USG wykazało skręt jelita.\r\n  \n"), "4411",
         "Koń przyjęty z objawami ostrej kolki.\nBadanie USG wykazało skręt jelita."},
        {"negative visit id", int_value(-7), text_value("x"), "-7", "x"},
        {"NULL text", int_value(1006), null_value(), "1006", nullptr},
        {"only blanks and line breaks", int_value(1005), text_value("  \n   \r\n\u3000"), "1005", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_epicrisis(epicrisis_row(c.wiz_id, c.text));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, "epicrisis");
        EXPECT_EQ(m->record.source_id, c.id);
        EXPECT_FALSE(m->record.source_changed_at.has_value());
        EXPECT_FALSE(m->record.is_deleted);
        EXPECT_EQ(m->record.data, (json{{"text", c.text_json}, {"visit_ref", c.id}}));
        EXPECT_FALSE(m->mark_candidate.has_value());
    }
}

TEST(EpicrisisMapper, ColumnReadFailuresPassThrough) {
    const DbRow probe = epicrisis_row(text_value("4411"), bytes_value("\x01"));
    DbRow short_row;
    short_row.values = {int_value(1)};
    struct Case {
        const char* name;
        DbRow row;
        std::string expected;
    };
    const Case cases[] = {
        {"NULL WIZ_ID", epicrisis_row(null_value(), text_value("x")),
         "error: Found a null value where a value was required"},
        {"NULL WIZ_ID before a binary text", epicrisis_row(null_value(), bytes_value("\x01")),
         "error: Found a null value where a value was required"},
        {"text in the integer WIZ_ID", epicrisis_row(text_value("4411"), text_value("x")),
         probe.opt_i32(0).error().text()},
        {"binary data in EPIKRYZA", epicrisis_row(int_value(1), bytes_value("\x01")), probe.opt_text(1).error().text()},
        {"missing EPIKRYZA", short_row, "error: This index doesn't exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map_epicrisis(c.row);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.expected);
    }
}

TEST(EpicrisisExport, LineMatchesGolden) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "epicrises");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("epicrises"), e.lines.size());
    const auto line = test::line_with_source_id(e.lines, "1001");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, test::golden("epicrises.ndjson"));
}
