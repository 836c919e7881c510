/*
 * Builds export records and writes them as JSON lines. A line goes to the OutputFile in pieces,
 * each written only while the status is good, so the first failure ends it and is what the caller
 * gets. The usual `data` is serialised in one go; when there are finished members, two key-ordered
 * sequences are merged instead.
 */
#include "extract/record.h"

#include "extract/value_rules.h"
#include "util/json_text.h"

namespace orlenta {

// Compact, raw UTF-8, only the escapes JSON requires; object members as the value holds them.
template <class J>
static Status serialise(OutputFile& out, const J& value) {
    // Kept between calls to reuse its room, one per thread. The value is built here whole, so one
    // that cannot be serialised adds none of its own text to the output.
    static thread_local std::string text;
    text.clear();
    try {
        append_json(text, value);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    Status st = out.write(text);
    // A record with a large text must not keep its room for the rest of the step.
    if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);
    return st;
}

// `data` with its finished members merged in, all in byte order of their keys.
static Status write_data_with_raw(OutputFile& out, const ExtractRecord& r) {
    Status st = out.write("{");
    auto d = r.data.items().begin();
    const auto d_end = r.data.items().end();
    auto raw = r.raw_data.begin();
    bool first = true;
    while (st && (d != d_end || raw != r.raw_data.end())) {
        // Takes the smaller key next. With `name` and `total` in `data` and a raw `items`, the
        // order is items, name, total. A key present in both would be written twice.
        const bool take_raw = raw != r.raw_data.end() && (d == d_end || raw->first < d.key());
        if (!first) st = out.write(",");
        first = false;
        if (!st) break;
        if (take_raw) {
            st = serialise(out, nlohmann::json(raw->first));
            if (st) st = out.write(":");
            // Goes out unchecked and unescaped, so it must be valid JSON without a line feed, or
            // the record would no longer be one line.
            if (st) st = out.write(raw->second);
            ++raw;
        } else {
            st = serialise(out, nlohmann::json(d.key()));
            if (st) st = out.write(":");
            if (st) st = serialise(out, d.value());
            ++d;
        }
    }
    if (st) st = out.write("}");
    return st;
}

Status write_record_line(OutputFile& out, const ExtractRecord& r) {
    auto text = [&](std::string_view s) { return serialise(out, nlohmann::json(s)); };
    Status st = out.write("{\"entity\":");
    if (st) st = text(r.entity);
    if (st) st = out.write(",\"source_system\":\"tessavo\",\"source_id\":");
    if (st) st = text(r.source_id);
    // An absent change time leaves the member out altogether instead of writing null.
    if (st && r.source_changed_at) {
        st = out.write(",\"source_changed_at\":");
        if (st) st = text(*r.source_changed_at);
    }
    if (st) st = out.write(r.is_deleted ? ",\"is_deleted\":true,\"data\":" : ",\"is_deleted\":false,\"data\":");
    if (st) st = r.raw_data.empty() ? serialise(out, r.data) : write_data_with_raw(out, r);
    if (st) st = out.write("}\n");
    return st;
}

MappedRow mapped_row(std::string entity, std::string source_id, const std::optional<std::string>& time_chg,
                     bool is_deleted, nlohmann::json data) {
    MappedRow out;
    out.record.entity = std::move(entity);
    out.record.source_id = std::move(source_id);
    out.record.source_changed_at = changed_at_text(time_chg);
    out.record.is_deleted = is_deleted;
    out.record.data = std::move(data);
    // The mark keeps the space between date and time, while `source_changed_at` gets a T. Both
    // lose the fraction: 10:20:30.1234 becomes 10:20:30.
    out.mark_candidate = trim_timestamp(time_chg);
    return out;
}

Status write_json_line(OutputFile& out, const nlohmann::ordered_json& value) {
    Status st = serialise(out, value);
    if (st) st = out.write("\n");
    return st;
}

}  // namespace orlenta
