/*
 * Pairs each SELECT with the function that turns one of its rows into an export record. The
 * mappers read columns by position, so a query's column list and its mapper must change together.
 */
#pragma once
// The pricing and stock entities of the export.
#include <string_view>

#include "extract/mappers.h"

namespace orlenta {

extern const std::string_view ITEM_MEDICAL_SQL;
Result<MappedRow> map_item_medical(const DbRow& row);

extern const std::string_view CUSTOMER_PRICES_SQL;
Result<MappedRow> map_customer_price(const DbRow& row);

extern const std::string_view PRICE_TIERS_SQL;
Result<MappedRow> map_price_tier(const DbRow& row);

extern const std::string_view STOCK_SQL;
Result<MappedRow> map_stock(const DbRow& row);

extern const std::string_view ITEM_DOSING_SQL;
Result<MappedRow> map_item_dosing(const DbRow& row);

}  // namespace orlenta
