/*
 * Turns parsed JSON values into C++ types without coercion: a value of the wrong kind is refused,
 * not converted. Each reader gives the result or a message worded by the helpers at the top, and
 * has the shape that field() in the header takes, so it can read one member of a record.
 */
#include "util/json_read.h"

#include <limits>

namespace orlenta::jr {

std::string invalid_type(const JsonValue& v, std::string_view expected) {
    return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}
std::string invalid_value(const JsonValue& v, std::string_view expected) {
    // For a value of the right kind whose content is not acceptable, such as 70000 for a u16; the
    // wrong kind goes to invalid_type.
    return "invalid value: " + v.describe() + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

Result<std::string> text(const JsonValue& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.as_string();
}

Result<std::string> path_text(const JsonValue& v) {
    auto t = text(v);
    if (t && t->find('\0') != std::string::npos) return fail(invalid_value(v, "a path without NUL characters"));
    return t;
}

Result<bool> boolean(const JsonValue& v) {
    if (v.kind() != JsonValue::Kind::Bool) return fail(invalid_type(v, "a boolean"));
    return v.as_bool();
}

// The parser stores 5 as UInt and -5 as Int, hence two branches. For u16, 65535 passes, 65536 is
// an invalid value, and 5.0 is a Float and so an invalid type.
template <class U>
static Result<U> unsigned_int(const JsonValue& v, std::string_view expected) {
    using K = JsonValue::Kind;
    if (v.kind() == K::UInt) {
        if (v.as_uint() > std::numeric_limits<U>::max()) return fail(invalid_value(v, expected));
        return static_cast<U>(v.as_uint());
    }
    if (v.kind() == K::Int) {
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (v.as_int() < 0 || static_cast<std::uint64_t>(v.as_int()) > std::numeric_limits<U>::max())
            return fail(invalid_value(v, expected));
        return static_cast<U>(v.as_int());
    }
    return fail(invalid_type(v, expected));
}

Result<std::uint16_t> u16(const JsonValue& v) { return unsigned_int<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> u32(const JsonValue& v) { return unsigned_int<std::uint32_t>(v, "u32"); }

Result<std::optional<std::string>> optional_text(const JsonValue& v) {
    // Only a null that is present gives the empty optional here; record() deals with an absent key
    // itself.
    if (v.is_null()) return std::optional<std::string>{};
    auto t = text(v);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
}

Result<std::vector<std::string>> text_list(const JsonValue& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v.items()) {
        auto t = text(item);
        if (!t) return fail(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

Result<std::map<std::string, std::string>> text_map(const JsonValue& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, val] : v.members()) {
        // Every value must be a string, even one that a later duplicate would replace:
        // {"a":1,"a":"x"} is refused.
        auto t = text(val);
        if (!t) return fail(t.error());
        out[k] = std::move(*t);
    }
    return out;
}

}  // namespace orlenta::jr
