#pragma once
// The row mappers and whole-step functions of the export, one per entity.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "extract/output_file.h"
#include "extract/fbclient.h"
#include "extract/record.h"
#include "util/result.h"

namespace orlenta {

// What a whole-step function (which runs its own queries and writes its own lines) gives.
struct EntityOutcome {
    std::uint64_t rows = 0;
    std::optional<std::string> mark;
};

using RowMapper = std::function<Result<MappedRow>(const DbRow&)>;

// The change-time filter that an incremental run appends to a statement.
inline constexpr std::string_view CHANGE_TIME_FILTER = " WHERE TIME_CHG > CAST(? AS TIMESTAMP)";

// Runs a statement (filtered by the since mark when there is one), maps every row, writes its
// line and folds its mark candidate into the running mark. The first failure ends it. The
// mapping and writing run on a thread of their own while the next rows are fetched, one row
// after another in fetch order: the mapper must not use the connection.
Result<EntityOutcome> write_entity_rows(DbConnection& conn, std::string_view sql, const std::optional<std::string>& since,
                                        OutputFile& out, const RowMapper& map);

// Core entities.
Result<std::uint64_t> extract_lookups(DbConnection& conn, OutputFile& out);
Result<MappedRow> map_customer(const DbRow& row);
Result<MappedRow> map_price_item(const DbRow& row);
Result<MappedRow> map_animal(const DbRow& row, bool include_photos, const std::filesystem::path& output_dir);
Result<MappedRow> map_visit(const DbRow& row);

// The statements of the core entities (without the change-time filter).
extern const std::string_view CUSTOMERS_SQL;
extern const std::string_view PRICE_ITEMS_SQL;
extern const std::string_view VISITS_SQL;
std::string animals_sql(bool include_photos);

}  // namespace orlenta
