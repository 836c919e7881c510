#include "extract_clinical/clinical.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view TREATMENT_ITEMS_SQL = "SELECT WIZ_ID FROM LECZ_DTL";
const std::string_view TREATMENTS_SQL = "SELECT WIZ_ID FROM LECZ_MST";
Result<DetailGroups> load_treatment_items(DbConnection&) { return fail(std::string(NOT_IN_THIS_VERSION)); }
Result<MappedRow> map_treatment(const DbRow&, const DetailGroups&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
