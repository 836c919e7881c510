#include "extract_clinical/clinical.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view VACCINATIONS_SQL = "SELECT 1 FROM SZCZRACH";
Result<MappedRow> map_vaccination(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
