/*
 * Parses JSON text into a JsonValue tree by way of nlohmann's SAX events, which let duplicate keys
 * through. Each value event builds one value and places it in the innermost open container; a
 * false return ends the parse, and the text in `error` becomes the failure. The finished tree is
 * moved out to the caller. The rest works on such trees: teardown without nested destructors,
 * lookup by key, wording for reader messages, and conversion back to nlohmann's type.
 */
#include "util/json_doc.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace orlenta {

class JsonDocBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonValue root;
    std::string error;

    bool null() override { return put(JsonValue{}); }
    bool boolean(bool v) override {
        JsonValue j;
        j.kind_ = JsonValue::Kind::Bool;
        j.b_ = v;
        return put(std::move(j));
    }
    bool number_integer(number_integer_t v) override {
        JsonValue j;
        j.kind_ = JsonValue::Kind::Int;
        j.i_ = v;
        return put(std::move(j));
    }
    // The library reports 5 here and -5 through number_integer; an integer too large for 64 bits
    // arrives at number_float.
    bool number_unsigned(number_unsigned_t v) override {
        JsonValue j;
        j.kind_ = JsonValue::Kind::UInt;
        j.u_ = v;
        return put(std::move(j));
    }
    bool number_float(number_float_t v, const string_t&) override {
        JsonValue j;
        j.kind_ = JsonValue::Kind::Float;
        j.f_ = v;
        return put(std::move(j));
    }
    bool string(string_t& v) override {
        JsonValue j;
        j.kind_ = JsonValue::Kind::String;
        j.s_ = std::move(v);
        return put(std::move(j));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        JsonValue j;
        j.kind_ = JsonValue::Kind::Object;
        return open(std::move(j));
    }
    // Adds the member with a null placeholder, which the next value event fills through slot().
    // Appending instead of looking the key up is what keeps duplicates and their order.
    bool key(string_t& k) override {
        stack_.back()->members_.emplace_back(std::move(k), JsonValue{});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        JsonValue j;
        j.kind_ = JsonValue::Kind::Array;
        return open(std::move(j));
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the words.
        if (auto p = error.find("] "); p != std::string::npos) error = error.substr(p + 2);
        // The message quotes what was last read, which can be a whole string of any length, and
        // raw bytes that are not UTF-8; it goes on to pages and statuses.
        error = cut_text(utf8_lossy(error));
        return false;
    }

private:
    // The pointers lead into the parents' vectors and stay valid because a parent gets no new
    // element until the container open inside it is closed and popped.
    std::vector<JsonValue*> stack_;  // the open arrays and objects, outermost first

    // Where the next value goes. In an array it appends an element, so it must be called exactly
    // once per value; in an object it is the member that key() added last.
    JsonValue* slot() {
        if (stack_.empty()) {
            return &root;
        }
        JsonValue* top = stack_.back();
        if (top->kind_ == JsonValue::Kind::Array) {
            top->items_.emplace_back();
            return &top->items_.back();
        }
        return &top->members_.back().second;
    }
    bool put(JsonValue v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(JsonValue v) {
        // Checked before anything is placed: with 512 containers open, the 513th is refused. Plain
        // values inside the 512th still fit, as put() does not check the depth.
        if (stack_.size() == MAX_JSON_DEPTH) {
            error = "recursion limit exceeded: more than " + std::to_string(MAX_JSON_DEPTH) + " levels of nesting";
            return false;
        }
        // The stack must hold the address inside the tree, not that of the local `v`, because
        // later children are written through it.
        JsonValue* s = slot();
        *s = std::move(v);
        stack_.push_back(s);
        return true;
    }
};

Result<JsonValue> parse_json(std::string_view text) {
    JsonDocBuilder b;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
    } catch (const std::exception& e) {
        return fail(cut_text(utf8_lossy(e.what())));
    }
    if (!ok) return fail(b.error.empty() ? std::string("invalid JSON") : b.error);
    // `b.root` is a member, so without the move the whole tree would be copied.
    return std::move(b.root);
}

JsonValue::~JsonValue() {
    if (items_.empty() && members_.empty()) return;
    // Nested values are moved out to one flat list and freed from there; a value is only ever
    // destroyed once it holds no children, so no destructor runs inside another.
    std::vector<JsonValue> pending;
    auto adopt_children = [&pending](JsonValue& v) {
        for (auto& item : v.items_) pending.push_back(std::move(item));
        for (auto& member : v.members_) pending.push_back(std::move(member.second));
        v.items_.clear();
        v.members_.clear();
    };
    adopt_children(*this);
    while (!pending.empty()) {
        // Taken out before its children are adopted, since push_back may reallocate `pending`. The
        // emptied element left behind has no children, so pop_back meets the early return above.
        JsonValue v = std::move(pending.back());
        pending.pop_back();
        adopt_children(v);
    }
}

// On {"a":1,"a":2} this gives 1 while to_json keeps 2. Other kinds have no members and give
// nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& [k, v] : members_)
        if (k == key) return &v;
    return nullptr;
}

std::string debug_quote(std::string_view text) {
    const std::string s = cut_text(text);
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

static std::string float_text(double f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, r.ptr);
    // 5.0 comes out of to_chars as "5" and gets ".0", so it does not read as an integer; 1e+30,
    // inf and nan are left alone, the last two because of their "n".
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string JsonValue::describe() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return std::string("boolean `") + (b_ ? "true" : "false") + "`";
        case Kind::Int: return "integer `" + std::to_string(i_) + "`";
        case Kind::UInt: return "integer `" + std::to_string(u_) + "`";
        case Kind::Float: return "floating point `" + float_text(f_) + "`";
        case Kind::String: return "string " + debug_quote(s_);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

nlohmann::ordered_json JsonValue::to_json() const {
    switch (kind_) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return b_;
        case Kind::Int: return i_;
        case Kind::UInt: return u_;
        case Kind::Float: return f_;
        case Kind::String: return s_;
        case Kind::Array: {
            auto a = nlohmann::ordered_json::array();
            for (const auto& v : items_) a.push_back(v.to_json());
            return a;
        }
        case Kind::Object: {
            auto o = nlohmann::ordered_json::object();
            // A repeated key overwrites in place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            for (const auto& [k, v] : members_) o[k] = v.to_json();
            return o;
        }
    }
    return nullptr;
}

}  // namespace orlenta
