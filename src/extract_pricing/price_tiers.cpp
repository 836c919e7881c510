#include "extract_pricing/pricing.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view PRICE_TIERS_SQL = "SELECT 1 FROM CENY";
Result<MappedRow> map_price_tier(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
