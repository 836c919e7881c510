#include "extract_pricing/pricing.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view ITEM_DOSING_SQL = "SELECT 1 FROM DAWKIITM";
Result<MappedRow> map_item_dosing(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
