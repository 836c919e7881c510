/*
 * Turns JSON lines into compact text with object keys in byte order and appends it to a chunk.
 * RecordWriter::add gives the line to the parser, whose events reach Sax; that class writes
 * straight into the chunk's text while the writer's frames and members record where each open
 * container and key began. An object that closes with its keys out of order is rebuilt from those
 * positions. If this pass refuses a line, the chunk is cut back and the line goes through
 * parse_json and sorted_json, so both routes have to give the same text.
 */
#include "cloud/upload_records.h"

#include <algorithm>

#include "util/json_text.h"

namespace orlenta {

nlohmann::json sorted_json(const JsonValue& v) {
    // Nesting is bounded by the reader, so the recursion is safe.
    switch (v.kind()) {
        case JsonValue::Kind::Null: return nullptr;
        case JsonValue::Kind::Bool: return v.as_bool();
        case JsonValue::Kind::Int: return v.as_int();
        case JsonValue::Kind::UInt: return v.as_uint();
        case JsonValue::Kind::Float: return v.as_float();
        case JsonValue::Kind::String: return v.as_string();
        case JsonValue::Kind::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : v.items()) out.push_back(sorted_json(item));
            return out;
        }
        case JsonValue::Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            // Assignment lets a later value replace an earlier one under the same key, the rule
            // reorder() follows too.
            for (const auto& [k, m] : v.members()) out[k] = sorted_json(m);
            return out;
        }
    }
    return nullptr;
}

// Writes each value where it is met; an object whose keys arrive out of order (or twice) is
// rewritten once it closes.
class RecordWriter::Sax final : public nlohmann::json_sax<nlohmann::json> {
public:
    Sax(RecordWriter& w, std::string& out) : w_(w), out_(out) {}

    bool null() override { return scalar("null"); }
    bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override {
        begin_value();
        append_json_integer(out_, v);
        return end_value();
    }
    bool number_unsigned(number_unsigned_t v) override {
        begin_value();
        append_json_integer(out_, v);
        return end_value();
    }
    bool number_float(number_float_t v, const string_t&) override {
        begin_value();
        append_json_float(out_, v);
        return end_value();
    }
    bool string(string_t& v) override {
        begin_value();
        append_json_quoted(out_, v);
        return end_value();
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(true, '{'); }
    bool key(string_t& k) override {
        Frame& f = w_.frames_.back();
        if (!f.first) out_ += ',';
        f.first = false;
        // Comparing with the previous key is enough while the earlier ones ascend. The last member
        // belongs to this same object, because a nested object drops its own members when it
        // closes. An equal key clears the flag as well, so duplicates also go to reorder().
        if (f.in_order && w_.members_.size() > f.member_base) {
            const Member& prev = w_.members_.back();
            if (!(std::string_view(w_.keys_).substr(prev.key_at, prev.key_len) < std::string_view(k))) f.in_order = false;
        }
        // The position is taken after the comma and before the quoted key, so a member's slice
        // holds no separator. Its length stays 0 until end_value() knows where the value ends.
        w_.members_.push_back(Member{w_.keys_.size(), k.size(), out_.size(), 0});
        w_.keys_ += k;
        append_json_quoted(out_, k);
        out_ += ':';
        return true;
    }
    bool end_object() override {
        const Frame f = w_.frames_.back();
        if (f.in_order) out_ += '}';
        else reorder(f);
        w_.members_.resize(f.member_base);
        w_.keys_.resize(f.key_base);
        w_.frames_.pop_back();
        return end_value();
    }
    bool start_array(std::size_t) override { return open(false, '['); }
    bool end_array() override {
        out_ += ']';
        w_.frames_.pop_back();
        return end_value();
    }

    // Returning false makes sax_parse give false, which sends the line to the fallback in add().
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    RecordWriter& w_;
    std::string& out_;

    // An array item is preceded by a comma; an object member's comma came with its key.
    void begin_value() {
        if (w_.frames_.empty()) return;
        Frame& f = w_.frames_.back();
        if (f.object) return;
        if (!f.first) out_ += ',';
        f.first = false;
    }
    bool end_value() {
        if (!w_.frames_.empty() && w_.frames_.back().object) {
            Member& m = w_.members_.back();
            m.text_len = out_.size() - m.text_at;
        }
        return true;
    }
    bool scalar(std::string_view text) {
        begin_value();
        out_ += text;
        return end_value();
    }
    bool open(bool object, char bracket) {
        // The same bound as parse_json, so that no line passes here that it would refuse.
        if (w_.frames_.size() == MAX_JSON_DEPTH) return false;
        // Must come before the push: the comma belongs to the parent. The new frame's start then
        // lies behind that comma, and reorder() can cut back to it without losing the comma.
        begin_value();
        w_.frames_.push_back(Frame{out_.size(), w_.members_.size(), w_.keys_.size(), object});
        out_ += bracket;
        return true;
    }

    // Members sorted by key bytes; of equal keys the one given last stays.
    void reorder(const Frame& f) {
        auto key_of = [&](std::size_t i) {
            const Member& m = w_.members_[i];
            return std::string_view(w_.keys_).substr(m.key_at, m.key_len);
        };
        auto& order = w_.order_;
        order.clear();
        for (std::size_t i = f.member_base; i < w_.members_.size(); ++i) order.push_back(i);
        // Stability keeps equal keys in the order given, so the last of a run is the one that
        // counts.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
        std::string& text = w_.reorder_;
        text.assign(1, '{');
        bool first = true;
        for (std::size_t n = 0; n < order.size(); ++n) {
            // For {"b":1,"a":2,"b":3} the sorted order is a:2, b:1, b:3; b:1 is passed over and
            // {"a":2,"b":3} remains.
            if (n + 1 < order.size() && key_of(order[n]) == key_of(order[n + 1])) continue;
            if (!first) text += ',';
            first = false;
            const Member& m = w_.members_[order[n]];
            // The slices come from the output itself, hence the separate buffer. Nested objects
            // closed earlier, so their text is already final.
            text.append(out_, m.text_at, m.text_len);
        }
        text += '}';
        out_.resize(f.start);
        out_ += text;
    }
};

Status RecordWriter::add(std::string_view line, ChunkRecords& chunk) {
    // Taken before the comma, so that cutting back removes the comma too.
    const std::size_t mark = chunk.text.size();
    if (chunk.count) chunk.text += ',';
    // A refused line can leave open frames behind, so the work space is emptied at the start of
    // each line.
    frames_.clear();
    members_.clear();
    keys_.clear();
    bool ok = false;
    try {
        Sax sax(*this, chunk.text);
        ok = nlohmann::json::sax_parse(line.begin(), line.end(), &sax);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        chunk.text.resize(mark);
        // A line refused here is read again by the document reader, which words the message;
        // should it take the line after all, its tree gives the same text.
        auto value = parse_json(line);
        if (!value) return fail(value.error());
        if (chunk.count) chunk.text += ',';
        // Invalid UTF-8 is replaced here; the default handler of dump() would throw.
        chunk.text += sorted_json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    ++chunk.count;
    return {};
}

}  // namespace orlenta
