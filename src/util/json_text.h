#pragma once
// Compact JSON text exactly as nlohmann's dump() writes it (no indent, raw UTF-8, only the
// escapes JSON requires, object members in the value's own order), written straight into a
// string: dump() makes a serializer, with its buffers and locale, for every value.
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orlenta {

// The text in quotes with the escapes JSON requires (control characters as \u00xx in lower
// case); `s` must be valid UTF-8, which is copied byte for byte.
void append_json_quoted(std::string& out, std::string_view s);

template <class Int>
void append_json_integer(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// nlohmann's shortest round-trip form; not finite: null.
void append_json_float(std::string& out, double v);

// The value's text. A text that is not valid UTF-8 goes as dump() with the handler takes it
// (strict: the same exception).
void append_json(std::string& out, const nlohmann::json& value,
                 nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict);
void append_json(std::string& out, const nlohmann::ordered_json& value,
                 nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict);

}  // namespace orlenta
