/*
 * Checks the epicrisis query and how its two columns become a record. The visit id serves twice,
 * as source_id and as visit_ref, and the text is trimmed at its ends. The query selects neither a
 * change time nor a deletion flag, so the record has no source_changed_at, is not deleted and
 * offers no mark candidate.
 */
#include <gtest/gtest.h>

#include <utility>

#include "extract_clinical/clinical.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;

namespace {

DbRow epicrisis_row(DbValue wiz_id, DbValue text) { return row_of({std::move(wiz_id), std::move(text)}); }

}  // namespace

// The statement has no WHERE clause, so an export reads the whole table.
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
    // Only the ends are trimmed; the line break between the two sentences stays. The ideographic
    // space U+3000 counts as blank, so a text of nothing else gives null, as NULL does.
    const Case cases[] = {
        {"text with Polish letters and inner line breaks, ends trimmed", int_v(4411),
         text_v("\r\n  Koń przyjęty z objawami ostrej kolki.\nBadanie USG wykazało skręt jelita.\r\n  \n"), "4411",
         "Koń przyjęty z objawami ostrej kolki.\nBadanie USG wykazało skręt jelita."},
        {"negative visit id", int_v(-7), text_v("x"), "-7", "x"},
        {"NULL text", int_v(1006), null_v(), "1006", nullptr},
        {"only blanks and line breaks", int_v(1005), text_v("  \n   \r\n\u3000"), "1005", nullptr},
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
    // Both cells have the wrong kind, so the expected messages come from the row's own reads.
    const DbRow probe = epicrisis_row(text_v("4411"), bytes_v("\x01"));
    // One cell only, so reading index 1 fails.
    const DbRow short_row = row_of({int_v(1)});
    const RowErrorCase cases[] = {
        {"NULL WIZ_ID", epicrisis_row(null_v(), text_v("x")),
         "error: Found a null value where a value was required"},
        {"NULL WIZ_ID before a binary text", epicrisis_row(null_v(), bytes_v("\x01")),
         "error: Found a null value where a value was required"},
        {"text in the integer WIZ_ID", epicrisis_row(text_v("4411"), text_v("x")),
         probe.opt_i32(0).error().text()},
        {"binary data in EPIKRYZA", epicrisis_row(int_v(1), bytes_v("\x01")), probe.opt_text(1).error().text()},
        {"missing EPIKRYZA", short_row, "error: This index doesn't exists"},
    };
    expect_row_errors(cases, map_epicrisis);
}
