#include "extract_finance/finance.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view PAYMENTS_SQL = "SELECT 1 FROM WPLATY";
Result<MappedRow> map_payment(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
