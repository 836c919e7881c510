#include "extract_clinical/clinical.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view HOSPITALIZATIONS_SQL = "SELECT 1 FROM SZPITAL";
Result<MappedRow> map_hospitalization(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
