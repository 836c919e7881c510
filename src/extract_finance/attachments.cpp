#include "extract_finance/finance.h"
#include "lib/dispatch.h"

namespace orlenta {

const std::string_view ATTACHMENTS_SQL = "SELECT 1 FROM DOCUMENT";
Result<MappedRow> map_attachment(const DbRow&, const AttachmentTarget&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
