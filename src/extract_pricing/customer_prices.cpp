#include "extract_pricing/pricing.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view CUSTOMER_PRICES_SQL = "SELECT 1 FROM CUST_PRICE";
Result<MappedRow> map_customer_price(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
