#include "extract_pricing/pricing.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view STOCK_SQL = "SELECT 1 FROM MAGAZYN";
Result<MappedRow> map_stock(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
