#include "extract/mappers.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view VISITS_SQL = "SELECT WIZ_ID FROM WIZYTY";
Result<MappedRow> map_visit(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
