/*
 * Builds invoice records from DOC_MST, each with its lines from DOC_DTL. load_invoice_lines must
 * run first: it sends each line through map_invoice_line, which keys it by the trimmed document
 * id. map_invoice then maps one document and fetches its lines from those groups, trimming its own
 * id in the same way for the lookup. Payments share the currency rule defined here.
 */
#include "extract/value_rules.h"
#include "extract_finance/finance.h"

namespace orlenta {

// Only an absent currency becomes "PLN"; a present text is returned as it is, so callers have to
// trim it first.
std::string currency_or_pln(const std::optional<std::string>& currency) { return currency ? *currency : "PLN"; }

// A const at namespace scope is local to its source file unless declared extern before; the
// declaration in finance.h is what lets other files link to the two statements.
const std::string_view INVOICE_LINES_SQL =
    "SELECT DOC_ID, SEQ_NR, ITEM_ID, ITEM_NAME, CAST(QTY AS VARCHAR(30)), JM, CAST(CENA_SPRZ AS VARCHAR(30)), "
    "CAST(CENA_SPRZ_BRT AS VARCHAR(30)), CAST(RABAT AS VARCHAR(30)), CAST(NET_VALUE AS VARCHAR(30)), "
    "CAST(BRT_VALUE AS VARCHAR(30)), VAT_CODE, GTU_ID, OPIS, WIZ_ID, DOCTOR_ID FROM DOC_DTL";

// YEAR is a keyword of the database's SQL, hence the quoted column name.
const std::string_view INVOICES_SQL =
    "SELECT DOC_ID, DOC_TYPE, DOC_NR, \"YEAR\", CAST(DATA_WYST AS VARCHAR(30)), CAST(DATA_SPRZ AS VARCHAR(30)), "
    "CAST(DATA_PLAT AS VARCHAR(30)), CUST_ID, CUST_NAME, CUST_NIP, CAST(NET_VALUE AS VARCHAR(30)), "
    "CAST(VAT_VALUE AS VARCHAR(30)), CAST(BRT_VALUE AS VARCHAR(30)), IS_PAID, CAST(PAID_AMT AS VARCHAR(30)), "
    "CAST(TOTAL2PAY AS VARCHAR(30)), PAY_METHOD, CLOSED, ANI_ID, WIZ_ID, CAST(TOTAL_USLUGI AS VARCHAR(30)), "
    "CAST(TOTAL_TOWARY AS VARCHAR(30)), CURR_ID, IS_PROFORMA, CORRECT_TYPE, DOC_PRNT_NR, OPIS, "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM DOC_MST";

namespace {

namespace line {
// Positions in INVOICE_LINES_SQL, counted from 0, so NET_VALUE is 9. In doc the same name is 10,
// which is why each statement has its own namespace.
enum Col : std::size_t {
    DOC_ID, SEQ_NR, ITEM_ID, ITEM_NAME, QTY,
    JM, CENA_SPRZ, CENA_SPRZ_BRT, RABAT, NET_VALUE,
    BRT_VALUE, VAT_CODE, GTU_ID, OPIS, WIZ_ID,
    DOCTOR_ID,
};
}  // namespace line

namespace doc {
// Must keep the column order of INVOICES_SQL: TIME_CHG, the last of 28 columns, is 27. A column
// inserted in the statement alone would shift the reads after it to the wrong values.
enum Col : std::size_t {
    DOC_ID, DOC_TYPE, DOC_NR, YEAR, DATA_WYST,
    DATA_SPRZ, DATA_PLAT, CUST_ID, CUST_NAME, CUST_NIP,
    NET_VALUE, VAT_VALUE, BRT_VALUE, IS_PAID, PAID_AMT,
    TOTAL2PAY, PAY_METHOD, CLOSED, ANI_ID, WIZ_ID,
    TOTAL_USLUGI, TOTAL_TOWARY, CURR_ID, IS_PROFORMA, CORRECT_TYPE,
    DOC_PRNT_NR, OPIS, TIME_CHG,
};
}  // namespace doc

Result<std::optional<DetailRow>> map_invoice_line(const DbRow& row) {
    RowReader r(row);
    // The line table holds the document id as CHAR, padded with blanks.
    const OptText key = trim_opt(r.opt_text(line::DOC_ID));

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    nlohmann::json it = nlohmann::json::object();
    it["seq"] = json_opt(r.opt_i32(line::SEQ_NR));
    it["item_ref"] = text(line::ITEM_ID);
    it["item_name"] = text(line::ITEM_NAME);
    // Quantities and amounts stay text as the statement casts them: a decimal such as 0.1 has no
    // exact binary form, so a detour through double could change it.
    it["qty"] = text(line::QTY);
    it["unit"] = text(line::JM);
    it["price_net"] = text(line::CENA_SPRZ);
    it["price_gross"] = text(line::CENA_SPRZ_BRT);
    it["discount_pct"] = text(line::RABAT);
    it["net_value"] = text(line::NET_VALUE);
    it["gross_value"] = text(line::BRT_VALUE);
    it["vat_ref"] = text(line::VAT_CODE);
    it["gtu"] = text(line::GTU_ID);
    it["description"] = text(line::OPIS);
    it["visit_ref"] = json_id(r.opt_i32(line::WIZ_ID));
    it["doctor_ref"] = json_id(r.opt_i32(line::DOCTOR_ID));
    // A line without a document is read all the same, so a broken column there still ends the step.
    if (r.failed()) return fail(r.error());

    DetailRow out;
    // The key is itself optional, so a line without a document id is handed on without a key; no
    // substitute id is made up for it.
    out.key = key;
    out.item = std::move(it);
    return std::optional<DetailRow>(std::move(out));
}

}  // namespace

Result<DetailGroups> load_invoice_lines(DbConnection& conn, const std::filesystem::path& folder) {
    return load_detail_groups(conn, INVOICE_LINES_SQL, map_invoice_line, folder);
}

Result<MappedRow> map_invoice(const DbRow& row, const DetailGroups& lines) {
    RowReader r(row);
    // The id stays exactly as read in source_id: it is the document's identity in the clinic system.
    const std::string id = r.text(doc::DOC_ID);
    // The id is checked on its own before the rest is read, so an unreadable id is reported ahead
    // of any other broken column.
    if (r.failed()) return fail(r.error());
    const OptText changed = r.opt_text(doc::TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };
    // The optional is passed on whole and not compared with true, so a flag without a value is not
    // turned into a plain false.
    auto flag = [&](std::size_t col) { return json_opt(parse_flag(r.opt_text(col))); };

    nlohmann::json data = nlohmann::json::object();
    data["doc_type"] = text(doc::DOC_TYPE);
    data["doc_number"] = json_opt(r.opt_i32(doc::DOC_NR));
    data["year"] = json_opt(r.opt_i32(doc::YEAR));
    data["issue_date"] = text(doc::DATA_WYST);
    data["sale_date"] = text(doc::DATA_SPRZ);
    data["due_date"] = text(doc::DATA_PLAT);
    data["customer_ref"] = text(doc::CUST_ID);
    data["customer_name"] = text(doc::CUST_NAME);
    data["customer_nip"] = text(doc::CUST_NIP);
    data["net"] = text(doc::NET_VALUE);
    data["vat"] = text(doc::VAT_VALUE);
    data["gross"] = text(doc::BRT_VALUE);
    data["is_paid"] = flag(doc::IS_PAID);
    data["paid_amount"] = text(doc::PAID_AMT);
    data["to_pay"] = text(doc::TOTAL2PAY);
    data["pay_method"] = json_opt(r.opt_i32(doc::PAY_METHOD));
    data["closed"] = flag(doc::CLOSED);
    data["animal_ref"] = text(doc::ANI_ID);
    data["visit_ref"] = json_id(r.opt_i32(doc::WIZ_ID));
    data["total_services"] = text(doc::TOTAL_USLUGI);
    data["total_goods"] = text(doc::TOTAL_TOWARY);
    // Trimmed here because currency_or_pln does not trim.
    data["currency"] = currency_or_pln(trim_opt(r.opt_text(doc::CURR_ID)));
    data["is_proforma"] = flag(doc::IS_PROFORMA);
    data["correction_type"] = json_opt(r.opt_i32(doc::CORRECT_TYPE));
    data["printed_number"] = text(doc::DOC_PRNT_NR);
    data["notes"] = text(doc::OPIS);
    if (r.failed()) return fail(r.error());

    // The deletion argument is fixed to false since INVOICES_SQL selects no deletion flag. The id
    // goes in with its blanks: "A17  " stays the source id, while the lookup below uses "A17".
    MappedRow out = mapped_row("invoice", id, changed, false, std::move(data));
    // The lines are keyed by their trimmed id, so a document id with blanks around it (a CHAR
    // column) still finds them.
    auto grouped = lines.grouped_items(trim_opt(id).value_or(""));
    if (!grouped) return fail(std::move(grouped.error()));
    // The items are set on the finished record rather than in data, which was already moved into
    // mapped_row.
    out.record.raw_data["items"] = std::move(*grouped);
    return out;
}

}  // namespace orlenta
