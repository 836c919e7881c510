#include "extract_clinical/detail_groups.h"


namespace orlenta {

void DetailGroups::add(std::string key, const nlohmann::json& item) {
    std::string& joined = groups_[std::move(key)];
    if (!joined.empty()) joined += ',';
    joined += item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void DetailGroups::compact() {
    // Appending leaves up to half of each text's room unused; the groups are read only from here.
    for (auto& [key, joined] : groups_) joined.shrink_to_fit();
}

std::string DetailGroups::grouped_items(std::string_view key) const {
    auto it = groups_.find(std::string(key));
    if (it == groups_.end()) return "[]";
    return "[" + it->second + "]";
}

Result<DetailGroups> load_detail_groups(DbConnection& conn, std::string_view sql, const DetailMapper& map) {
    DetailGroups groups;
    auto cur = conn.query(sql);
    if (!cur) return fail(cur.error().text());
    for (;;) {
        auto row = cur->next();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        auto detail = map(**row);
        if (!detail) return fail(detail.error());
        if (*detail && (*detail)->key) groups.add(std::move(*(*detail)->key), (*detail)->item);
    }
    groups.compact();
    return groups;
}

}  // namespace orlenta
