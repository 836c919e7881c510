#include "extract_clinical/clinical.h"
#include "lib/dispatch.h"

namespace orlenta {

Result<EntityOutcome> extract_prescriptions(DbConnection&, const std::optional<std::string>&, OutputFile&) {
    return fail(std::string(NOT_IN_THIS_VERSION));
}

}  // namespace orlenta
