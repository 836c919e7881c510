#include "extract_clinical/clinical.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view EPICRISES_SQL = "SELECT 1 FROM EPIKRYZA";
Result<MappedRow> map_epicrisis(const DbRow&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
