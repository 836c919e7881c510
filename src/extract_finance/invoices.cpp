#include "extract_finance/finance.h"
#include "lib/dispatch.h"

namespace orlenta {

std::string currency_or_pln(const std::optional<std::string>&) { return "PLN"; }
const std::string_view INVOICE_LINES_SQL = "SELECT DOC_ID FROM DOC_DTL";
const std::string_view INVOICES_SQL = "SELECT DOC_ID FROM DOC_MST";
Result<DetailGroups> load_invoice_lines(DbConnection&) { return fail(std::string(NOT_IN_THIS_VERSION)); }
Result<MappedRow> map_invoice(const DbRow&, const DetailGroups&) { return fail(std::string(NOT_IN_THIS_VERSION)); }

}  // namespace orlenta
