#pragma once
// Column values and fetched rows built by hand, in the kinds the Firebird client delivers, for
// the row mappers' tests. Tests bring them in with `using namespace orlenta::test::rows;`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extract/fbclient.h"

namespace orlenta::test::rows {

inline DbValue null_v() { return DbValue{}; }

inline DbValue text_v(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Text;
    v.text = std::move(s);
    return v;
}

inline DbValue int_v(std::int64_t i) {
    DbValue v;
    v.kind = DbValue::Kind::Int;
    v.i = i;
    return v;
}

inline DbValue float_v(double f) {
    DbValue v;
    v.kind = DbValue::Kind::Float;
    v.f = f;
    return v;
}

inline DbValue bytes_v(std::string s) {
    DbValue v;
    v.kind = DbValue::Kind::Bytes;
    v.text = std::move(s);
    return v;
}

// Columns by position with the values that replace theirs; a later entry wins over an earlier one.
using Overrides = std::vector<std::pair<std::size_t, DbValue>>;

inline DbRow row_of(std::vector<DbValue> values) {
    DbRow row;
    row.values = std::move(values);
    return row;
}

// The row with the given columns replaced, then, when keep is set, cut to that many columns (a
// row shorter than its query). A column outside the row throws, so a case cannot miss silently.
inline DbRow with(DbRow row, const Overrides& set, std::size_t keep = 0) {
    for (const auto& [col, v] : set) row.values.at(col) = v;
    if (keep) row.values.resize(keep);
    return row;
}

// A row of `width` columns, all NULL but the given ones.
inline DbRow null_row(std::size_t width, const Overrides& set = {}) {
    return with(row_of(std::vector<DbValue>(width, null_v())), set);
}

}  // namespace orlenta::test::rows
