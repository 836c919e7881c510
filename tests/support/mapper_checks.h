#pragma once
// Tables of cases for the row mappers: what a mapped row shows for a change of its columns, and
// that a failed column read reaches the caller as the client layer's own text. Tests bring them
// in with `using namespace orlenta::test::rows;`.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extract/record.h"
#include "extract_clinical/detail_groups.h"
#include "support/db_values.h"
#include "util/result.h"

namespace orlenta::test::rows {

// What a view holds where a key is left out; no mapped value is this text.
inline const nlohmann::json ABSENT = "<absent>";

// The value at a JSON pointer of the view, or ABSENT.
nlohmann::json at_or_absent(const nlohmann::json& view, const char* pointer);

// The mapped row as one JSON object, the finished members (detail items) merged into `data` and
// the mark candidate as "mark"; a key that the record leaves out is missing here too.
nlohmann::json record_view(const MappedRow& m);

// What a detail mapper made of a row: its error, "dropped", or the key (null for none) and the item.
nlohmann::json detail_view(const Result<std::optional<DetailRow>>& m);

// A JSON object with the members at the given pointers (a pointer -> value object) replaced.
nlohmann::json patched(nlohmann::json base, const nlohmann::json& changes);

// A change of columns and what the view then holds at a pointer.
struct ValueCase {
    const char* name;
    Overrides set;
    const char* pointer;      // into the view; "" for the whole view
    nlohmann::json expected;  // ABSENT: the key is left out
};

// A change of columns that makes the mapper fail, and the text it must pass on. The text is read
// from the changed row itself, so the cases hold whatever the client layer's wording is.
struct ReadErrorCase {
    const char* name;
    Overrides set;
    std::size_t short_row = 0;  // when set, the row keeps only this many columns
    std::function<std::string(const DbRow&)> expected;
};

// The text the client layer gives for one read of a column.
std::function<std::string(const DbRow&)> text_error(std::size_t col);
std::function<std::string(const DbRow&)> opt_text_error(std::size_t col);
std::function<std::string(const DbRow&)> i32_error(std::size_t col);
std::function<std::string(const DbRow&)> opt_i32_error(std::size_t col);

// A whole row that the mapper must fail on, with the text it must pass on.
struct RowErrorCase {
    const char* name;
    DbRow row;
    std::string expected;
};

// Each case maps the full row with its change and compares the record view at its pointer.
// A row with some columns changed, and the record's source id and data for it: the full row's
// data with the members at the changes' pointers replaced.
struct RowCase {
    const char* name;
    Overrides columns;
    std::string id;
    nlohmann::json changes;  // pointer -> value
};

// For a table without a change time or a deletion flag: each case's record has its id and data,
// no change time, no mark candidate and is never deleted.
template <class Row, class Map>
void expect_whole_table_rows(std::span<const RowCase> cases, Row row, Map map, const char* entity,
                             const nlohmann::json& full_data) {
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map(row(c.columns));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.entity, entity);
        EXPECT_EQ(m->record.source_id, c.id);
        EXPECT_FALSE(m->record.source_changed_at.has_value());
        EXPECT_FALSE(m->record.is_deleted);
        const nlohmann::json expected = patched(full_data, c.changes);
        EXPECT_EQ(m->record.data, expected);
        EXPECT_FALSE(m->mark_candidate.has_value());
    }
}

template <class Map>
void expect_value_rules(const DbRow& full, const std::vector<ValueCase>& cases, Map map) {
    for (const auto& c : cases) {
        auto m = map(with(full, c.set));
        ASSERT_TRUE(m) << c.name << ": " << m.error();
        EXPECT_EQ(at_or_absent(record_view(*m), c.pointer), c.expected) << c.name;
    }
}

// The same for a detail mapper, whose view also tells a dropped row or an error.
template <class Map>
void expect_detail_rules(const DbRow& full, const std::vector<ValueCase>& cases, Map map) {
    for (const auto& c : cases) {
        const nlohmann::json v = detail_view(map(with(full, c.set)));
        EXPECT_EQ(at_or_absent(v, c.pointer), c.expected) << c.name << ": " << v.dump();
    }
}

template <class Map>
void expect_read_errors(const DbRow& full, const std::vector<ReadErrorCase>& cases, Map map) {
    for (const auto& c : cases) {
        const DbRow row = with(full, c.set, c.short_row);
        auto m = map(row);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.expected(row)) << c.name;
    }
}

template <class Map>
void expect_row_errors(std::span<const RowErrorCase> cases, Map map) {
    for (const RowErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = map(c.row);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.expected);
    }
}

}  // namespace orlenta::test::rows
