#pragma once
// The finance entities of the export.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "extract/mappers.h"
#include "extract_clinical/detail_groups.h"

namespace orlenta {

// The trimmed currency text of a finance row, or "PLN".
std::string currency_or_pln(const std::optional<std::string>& currency);

// Invoices: the lines of DOC_DTL grouped by document, then one line per DOC_MST row.
extern const std::string_view INVOICE_LINES_SQL;
extern const std::string_view INVOICES_SQL;
// The lines' file goes in the folder (the package folder).
Result<DetailGroups> load_invoice_lines(DbConnection& conn, const std::filesystem::path& folder);
Result<MappedRow> map_invoice(const DbRow& row, const DetailGroups& lines);

extern const std::string_view PAYMENTS_SQL;
Result<MappedRow> map_payment(const DbRow& row);

// Where attachment files are copied to, and whether they are.
struct AttachmentTarget {
    std::filesystem::path output_dir;
    bool include_attachments = false;
};
extern const std::string_view ATTACHMENTS_SQL;
Result<MappedRow> map_attachment(const DbRow& row, const AttachmentTarget& target);

}  // namespace orlenta
