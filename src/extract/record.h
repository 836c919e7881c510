#pragma once
// One line of an entity file, what a row mapper gives for one row, and reading a row's columns.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "extract/output_file.h"
#include "extract/fbclient.h"
#include "util/result.h"

namespace orlenta {

struct ExtractRecord {
    std::string entity;
    std::string source_id;
    std::optional<std::string> source_changed_at;
    bool is_deleted = false;
    nlohmann::json data = nlohmann::json::object();  // members kept in byte order of their keys
    // Members of `data` whose values are finished JSON text (a master's detail items); they are
    // written in key order among the others. A key must not also be in `data`.
    std::map<std::string, std::string> raw_data;
};

struct MappedRow {
    ExtractRecord record;
    std::optional<std::string> mark_candidate;
};

// The mapped row of a record whose change time column read `time_chg` (none for tables without
// one): `source_changed_at` by changed_at_text, the mark candidate by trim_timestamp.
MappedRow mapped_row(std::string entity, std::string source_id, const std::optional<std::string>& time_chg,
                     bool is_deleted, nlohmann::json data);

// Writes the record as one compact JSON line ended by a line feed.
Status write_record_line(OutputFile& out, const ExtractRecord& record);

// Writes any JSON value compactly (object members in the value's own order) and a line feed.
Status write_json_line(OutputFile& out, const nlohmann::ordered_json& value);

// Reads a fetched row column by column; the first failure is kept and ends the mapper.
class RowReader {
public:
    explicit RowReader(const DbRow& row) : row_(row) {}

    std::optional<std::string> opt_text(std::size_t i) { return take(row_.opt_text(i)); }
    std::optional<std::int32_t> opt_i32(std::size_t i) { return take(row_.opt_i32(i)); }
    std::string text(std::size_t i) { return take(row_.text(i)); }
    std::int32_t i32(std::size_t i) { return take(row_.i32(i)); }
    std::optional<std::string> opt_bytes(std::size_t i) { return take(row_.opt_bytes(i)); }

    bool failed() const { return error_.has_value(); }
    const std::string& error() const { return *error_; }

private:
    template <class T>
    T take(DbResult<T>&& r) {
        if (r) return std::move(*r);
        if (!error_) error_ = r.error().text();
        return T{};
    }
    const DbRow& row_;
    std::optional<std::string> error_;
};

// JSON forms of absent values: null.
inline nlohmann::json json_opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
inline nlohmann::json json_opt(const std::optional<std::int32_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
inline nlohmann::json json_opt(const std::optional<bool>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
// A reference to an integer id: its decimal text in a JSON string.
inline nlohmann::json json_id(const std::optional<std::int32_t>& v) {
    return v ? nlohmann::json(std::to_string(*v)) : nlohmann::json(nullptr);
}

}  // namespace orlenta
