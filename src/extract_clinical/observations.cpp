#include "extract_clinical/clinical.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view OBSERVATIONS_SQL = "SELECT 1 FROM OBSER";
Result<MappedRow> map_observation(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
