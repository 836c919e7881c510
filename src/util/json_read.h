#pragma once
// Strict readers that map JSON values onto fixed records. Their messages follow one style,
// which the pages show inside the shell's argument error:
//   invalid type: string "3050", expected u16      missing field `port`
//   invalid value: integer `70000`, expected u16   duplicate field `host`
//   invalid length 3, expected struct ConnConfig with 6 elements
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta::jr {

std::string invalid_type(const JsonValue& v, std::string_view expected);
std::string invalid_value(const JsonValue& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

Result<std::string> text(const JsonValue& v);
// A text that names a file or folder: the system would read it only up to a NUL character and
// so act on another path than the one given, so a NUL is refused.
Result<std::string> path_text(const JsonValue& v);
Result<bool> boolean(const JsonValue& v);
Result<std::uint16_t> u16(const JsonValue& v);
Result<std::uint32_t> u32(const JsonValue& v);
Result<std::optional<std::string>> optional_text(const JsonValue& v);
Result<std::vector<std::string>> text_list(const JsonValue& v);
// A map of texts ordered by key bytes; a key given twice keeps the last value.
Result<std::map<std::string, std::string>> text_map(const JsonValue& v);

// One field of a record: how to read its value into the record, and whether it may be absent
// (then the record's own default member value stays).
template <class T>
struct Field {
    std::string_view key;
    std::function<std::optional<std::string>(const JsonValue&, T&)> read;
    bool required = true;
};

template <class T, class M, class Reader>
Field<T> field(std::string_view key, M T::*member, Reader reader, bool required = true) {
    return Field<T>{key,
                    [member, reader](const JsonValue& v, T& out) -> std::optional<std::string> {
                        auto r = reader(v);
                        if (!r) return r.error();
                        out.*member = std::move(*r);
                        return std::nullopt;
                    },
                    required};
}

// Reads a record from an object (keys in any order, unknown keys skipped, a known key twice
// refused, the first absent required key in field order reported) or from an array of the
// values in field order, of which the first `min_elements` must be present.
template <class T>
Result<T> record(const JsonValue& v, std::string_view name, const std::vector<Field<T>>& fields,
                 std::optional<std::size_t> min_elements = std::nullopt) {
    T out{};
    const std::string expected = "struct " + std::string(name);
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [k, val] : v.members()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != k) continue;
                if (seen[i]) return fail(duplicate_field(k));
                seen[i] = true;
                if (auto err = fields[i].read(val, out)) return fail(*err);
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].required) return fail(missing_field(fields[i].key));
        return out;
    }
    if (v.is_array()) {
        const auto& items = v.items();
        const std::size_t need = min_elements.value_or(fields.size());
        if (items.size() > fields.size()) return fail(invalid_length(items.size(), "fewer elements in array"));
        if (items.size() < need)
            return fail(invalid_length(items.size(), expected + " with " + std::to_string(fields.size()) + " elements"));
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto err = fields[i].read(items[i], out)) return fail(*err);
        return out;
    }
    return fail(invalid_type(v, expected));
}

}  // namespace orlenta::jr
