/*
 * Writes nlohmann values as compact JSON by walking them recursively and appending each piece to
 * one string of the caller. Text that is valid UTF-8 is escaped here; other text, and binary or
 * discarded values, go through the library's dump(). An exception from the strict handler leaves
 * in the string what was appended before it.
 */
#include "util/json_text.h"

#include <cmath>
#include <cstdint>

#include "util/text.h"

namespace orlenta {

void append_json_quoted(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    // Start of the run not yet copied. For a"b the quote at index 1 copies "a", moves this to 2
    // and writes the escape; the append after the loop copies "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass
        // for a control character.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 15];
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

void append_json_float(std::string& out, double v) {
    // JSON has no spelling for infinity or NaN, and the library's to_chars requires a finite
    // number.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    // The library's own routine, unlike std::to_chars, writes 5.0 as "5.0", so a float stays a
    // float when read back.
    out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, v));
}

namespace {

void append_text(std::string& out, const std::string& s, nlohmann::json::error_handler_t handler) {
    if (is_valid_utf8(s)) return append_json_quoted(out, s);
    // Rare: the library's own handling, replacement characters and exceptions alike.
    out += nlohmann::json(s).dump(-1, ' ', false, handler);
}

// Nesting is bounded by whoever built the value (the readers limit it), so recursion is safe.
template <class J>
void append_value(std::string& out, const J& v, nlohmann::json::error_handler_t handler) {
    using T = nlohmann::json::value_t;
    // ordered_json shares this enumeration, so the same cases serve both types.
    switch (v.type()) {
        case T::null: out += "null"; return;
        case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case T::number_integer: append_json_integer(out, v.template get<std::int64_t>()); return;
        case T::number_unsigned: append_json_integer(out, v.template get<std::uint64_t>()); return;
        case T::number_float: append_json_float(out, v.template get<double>()); return;
        case T::string: append_text(out, v.template get_ref<const std::string&>(), handler); return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                append_value(out, item, handler);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                // Keys take the same path as texts, so a key with broken UTF-8 also goes to the
                // handler.
                append_text(out, it.key(), handler);
                out += ':';
                append_value(out, it.value(), handler);
            }
            out += '}';
            return;
        }
        case T::binary:
        case T::discarded:
        default: out += v.dump(-1, ' ', false, handler); return;
    }
}

}  // namespace

void append_json(std::string& out, const nlohmann::json& value, nlohmann::json::error_handler_t handler) {
    append_value(out, value, handler);
}

void append_json(std::string& out, const nlohmann::ordered_json& value, nlohmann::json::error_handler_t handler) {
    append_value(out, value, handler);
}

}  // namespace orlenta
