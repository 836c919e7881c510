#include "extract_clinical/clinical.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view EXAMS_SQL = "SELECT 1 FROM BADANIA";
Result<MappedRow> map_exam(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
