#pragma once
// The detail rows of a master/detail entity, grouped by their master's id. A clinic's detail
// tables outgrow memory, so each item's finished JSON text (members in byte order) goes to an
// unnamed file in the package folder; memory holds one small slot per master and a few buffers.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extract/fbclient.h"
#include "extract/mappers.h"
#include "util/result.h"

namespace orlenta {

class DetailGroups {
public:
    // The items' file is made in the folder on the first add and is gone with the object (it
    // never has a name there, or only for a moment); an empty folder is the system's
    // temporary folder.
    explicit DetailGroups(std::filesystem::path folder = {});
    ~DetailGroups();
    DetailGroups(DetailGroups&&) noexcept;
    DetailGroups& operator=(DetailGroups&&) noexcept;

    // Fails with the system's text when the file cannot be made or written.
    Status add(std::string_view key, const nlohmann::json& item);
    // The items of the key as a JSON array text, in the order they were added; "[]" for none.
    // Reads from one thread at a time only.
    Result<std::string> grouped_items(std::string_view key) const;

private:
    struct Store;
    std::unique_ptr<Store> store_;
};

// What the loader makes of one detail row: its master's key (none: the row is dropped) and
// its item. An error ends the loader.
struct DetailRow {
    std::optional<std::string> key;
    nlohmann::json item;
};
using DetailMapper = std::function<Result<std::optional<DetailRow>>(const DbRow&)>;

// Reads the whole detail query (never filtered) and groups its rows, keeping the items in a file
// in the folder (the package folder). The mapper gives nothing for a row that is left out (a
// deleted one).
Result<DetailGroups> load_detail_groups(DbConnection& conn, std::string_view sql, const DetailMapper& map,
                                        const std::filesystem::path& folder);

}  // namespace orlenta
