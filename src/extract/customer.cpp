#include "extract/mappers.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view CUSTOMERS_SQL = "SELECT CUST_ID FROM CUSTOMER";
Result<MappedRow> map_customer(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
