#include "extract_pricing/pricing.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view ITEM_MEDICAL_SQL = "SELECT 1 FROM ITEM_MED";
Result<MappedRow> map_item_medical(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
