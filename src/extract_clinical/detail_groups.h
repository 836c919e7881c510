#pragma once
// The detail rows of a master/detail entity, grouped by their master's id. Each item is held as
// its finished JSON text (members in byte order), so a large detail table costs little more
// memory than its text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extract/fbclient.h"
#include "extract/mappers.h"
#include "util/result.h"

namespace orlenta {

class DetailGroups {
public:
    void add(std::string key, const nlohmann::json& item);
    // The items of the key as a JSON array text, in the order they were added; "[]" for none.
    std::string grouped_items(std::string_view key) const;
    // Gives back the room left over from appending, once every item is in.
    void compact();

private:
    // Per key the items' texts joined by commas: one allocation per master, not per item.
    std::unordered_map<std::string, std::string> groups_;
};

// What the loader makes of one detail row: its master's key (none: the row is dropped) and
// its item. An error ends the loader.
struct DetailRow {
    std::optional<std::string> key;
    nlohmann::json item;
};
using DetailMapper = std::function<Result<std::optional<DetailRow>>(const DbRow&)>;

// Reads the whole detail query (never filtered) and groups its rows. The mapper gives
// nothing for a row that is left out (a deleted one).
Result<DetailGroups> load_detail_groups(DbConnection& conn, std::string_view sql, const DetailMapper& map);

}  // namespace orlenta
