#include "extract/record.h"

#include <ostream>

namespace orlenta {

template <class J>
static Status serialise(OutputFile& out, const J& value) {
    std::ostream os(&out);
    try {
        // Compact, raw UTF-8, only the escapes JSON requires; object members as the value holds them.
        os << value;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!os) return fail(out.write_error().value_or("write failed"));
    return {};
}

Status write_record_line(OutputFile& out, const ExtractRecord& r) {
    auto text = [&](std::string_view s) { return serialise(out, nlohmann::json(s)); };
    Status st = out.write("{\"entity\":");
    if (st) st = text(r.entity);
    if (st) st = out.write(",\"source_system\":\"tessavo\",\"source_id\":");
    if (st) st = text(r.source_id);
    if (st && r.source_changed_at) {
        st = out.write(",\"source_changed_at\":");
        if (st) st = text(*r.source_changed_at);
    }
    if (st) st = out.write(r.is_deleted ? ",\"is_deleted\":true,\"data\":" : ",\"is_deleted\":false,\"data\":");
    if (st) st = serialise(out, r.data);
    if (st) st = out.write("}\n");
    return st;
}

Status write_json_line(OutputFile& out, const nlohmann::ordered_json& value) {
    Status st = serialise(out, value);
    if (st) st = out.write("\n");
    return st;
}

}  // namespace orlenta
