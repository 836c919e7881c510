/*
 * Flattens what a row mapper returned into plain JSON, so one comparison at a pointer can check a
 * value, a missing key, a dropped row or an error. The callback builders repeat a column read on
 * the changed row to get the error text expected of the mapper.
 */
#include "support/mapper_checks.h"

namespace orlenta::test::rows {

using nlohmann::json;

json at_or_absent(const json& view, const char* pointer) {
    const json::json_pointer p(pointer);
    return view.contains(p) ? view.at(p) : ABSENT;
}

json record_view(const MappedRow& m) {
    json v = {{"entity", m.record.entity},
              {"source_id", m.record.source_id},
              {"is_deleted", m.record.is_deleted},
              {"data", m.record.data}};
    // The raw texts must be valid JSON, since parse throws otherwise; a key already in `data` is
    // overwritten.
    for (const auto& [key, text] : m.record.raw_data) v["data"][key] = json::parse(text);
    if (m.record.source_changed_at) v["source_changed_at"] = *m.record.source_changed_at;
    if (m.mark_candidate) v["mark"] = *m.mark_candidate;
    return v;
}

json detail_view(const Result<std::optional<DetailRow>>& m) {
    if (!m) return {{"error", m.error()}};
    if (!*m) return "dropped";
    return {{"key", (*m)->key ? json(*(*m)->key) : json(nullptr)}, {"item", (*m)->item}};
}

json patched(json base, const json& changes) {
    // A pointer that `base` lacks is added, not refused.
    for (const auto& [pointer, value] : changes.items()) base[json::json_pointer(pointer)] = value;
    return base;
}

std::function<std::string(const DbRow&)> text_error(std::size_t col) {
    // Only for a read that fails: error() is taken without a check.
    return [col](const DbRow& r) { return r.text(col).error().text(); };
}

std::function<std::string(const DbRow&)> opt_text_error(std::size_t col) {
    return [col](const DbRow& r) { return r.opt_text(col).error().text(); };
}

std::function<std::string(const DbRow&)> i32_error(std::size_t col) {
    return [col](const DbRow& r) { return r.i32(col).error().text(); };
}

std::function<std::string(const DbRow&)> opt_i32_error(std::size_t col) {
    return [col](const DbRow& r) { return r.opt_i32(col).error().text(); };
}

}  // namespace orlenta::test::rows
