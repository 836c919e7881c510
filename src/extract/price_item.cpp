#include "extract/mappers.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view PRICE_ITEMS_SQL = "SELECT ITEM_ID FROM CENNIK";
Result<MappedRow> map_price_item(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
