#pragma once
// A parsed JSON document that keeps every object member in its order, duplicates included,
// so that record readers can refuse a key given twice.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orlenta {

class JsonValue {
public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

    JsonValue() = default;
    JsonValue(const JsonValue&) = default;
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(const JsonValue&) = default;
    JsonValue& operator=(JsonValue&&) noexcept = default;
    // Frees nested values one after another instead of each inside its parent's destructor, so
    // no nesting exhausts the stack of the thread that lets go of a value.
    ~JsonValue();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_string() const { return kind_ == Kind::String; }

    bool as_bool() const { return b_; }
    std::int64_t as_int() const { return i_; }
    std::uint64_t as_uint() const { return u_; }
    double as_float() const { return f_; }
    const std::string& as_string() const { return s_; }
    const std::vector<JsonValue>& items() const { return items_; }
    const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

    // First member with this key, or nullptr.
    const JsonValue* find(std::string_view key) const;

    // How a reader names this value when it refuses it: `string "x"`, `integer `5``, `map`, ...
    std::string describe() const;

    // A plain tree; of duplicate keys the last one wins, as in most JSON readers.
    nlohmann::ordered_json to_json() const;

private:
    friend class JsonDocBuilder;
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double f_ = 0;
    std::string s_;
    std::vector<JsonValue> items_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};

// How deep arrays and objects may nest in a parsed text: far beyond any record of this program,
// and shallow enough that everything walking a value recursively stays within a thread's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses one whole JSON text; white space may follow the value, nothing else. Nesting deeper than
// MAX_JSON_DEPTH is refused.
Result<JsonValue> parse_json(std::string_view text);

// Rust-style debug quoting of a text, as used in reader messages; a long text is cut short.
std::string debug_quote(std::string_view s);

}  // namespace orlenta
