/*
 * Maps one row of WPLATY to a payment record. A payment has no detail rows, so unlike invoices it
 * needs nothing loaded beforehand and map_payment depends on its row alone.
 */
#include "extract/value_rules.h"
#include "extract_finance/finance.h"

namespace orlenta {

const std::string_view PAYMENTS_SQL =
    "SELECT AUTONR, CUST_ID, CAST(PAID_DATE AS VARCHAR(30)), CAST(DUE_DATE AS VARCHAR(30)), "
    "CAST(PAID_TIME AS VARCHAR(30)), CAST(AMOUNT AS VARCHAR(30)), CURR_ID, OPIS, DOC_ID, DOC_TYPE, IS_PAYMENT, IS_IN, "
    "PAY_METHOD, PAY_TYPE, KP_NR, KP_YEAR, DOCTOR_ID, ITEM_ID, IS_CLOSED, CAST(TIME_CHG AS VARCHAR(30)) FROM WPLATY";

namespace {

// Positions in PAYMENTS_SQL, counted from 0: AMOUNT is 5 and TIME_CHG 19. Both lists must change
// together.
enum Col : std::size_t {
    AUTONR, CUST_ID, PAID_DATE, DUE_DATE, PAID_TIME,
    AMOUNT, CURR_ID, OPIS, DOC_ID, DOC_TYPE,
    IS_PAYMENT, IS_IN, PAY_METHOD, PAY_TYPE, KP_NR,
    KP_YEAR, DOCTOR_ID, ITEM_ID, IS_CLOSED, TIME_CHG,
};

}  // namespace

Result<MappedRow> map_payment(const DbRow& row) {
    RowReader r(row);
    // The reads keep a fixed order (change time, the data, the id last) so that a row with
    // several unreadable columns always reports the same one.
    const OptText changed = r.opt_text(TIME_CHG);
    if (r.failed()) return fail(r.error());

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };
    auto flag = [&](std::size_t col) { return json_opt(parse_flag(r.opt_text(col))); };

    nlohmann::json data = nlohmann::json::object();
    data["customer_ref"] = text(CUST_ID);
    data["paid_date"] = text(PAID_DATE);
    data["due_date"] = text(DUE_DATE);
    data["paid_time"] = text(PAID_TIME);
    // Kept as the database's text, so that no digit is lost to binary rounding.
    data["amount"] = text(AMOUNT);
    // Same rule as for invoices: the trimmed text if there is one, otherwise "PLN".
    data["currency"] = currency_or_pln(trim_opt(r.opt_text(CURR_ID)));
    data["description"] = text(OPIS);
    data["document_ref"] = text(DOC_ID);
    data["document_type"] = text(DOC_TYPE);
    data["is_payment"] = flag(IS_PAYMENT);
    data["is_incoming"] = flag(IS_IN);
    data["pay_method"] = json_opt(r.opt_i32(PAY_METHOD));
    data["pay_type"] = json_opt(r.opt_i32(PAY_TYPE));
    data["receipt_number"] = json_opt(r.opt_i32(KP_NR));
    data["receipt_year"] = json_opt(r.opt_i32(KP_YEAR));
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    data["item_ref"] = text(ITEM_ID);
    data["is_closed"] = flag(IS_CLOSED);
    // Checked before the id is read, so a broken data column is reported even when the id is
    // unreadable too.
    if (r.failed()) return fail(r.error());

    const std::int32_t id = r.i32(AUTONR);
    // Needs its own check, as the one above ran before this read; without it a failed id would
    // still be written as a number.
    if (r.failed()) return fail(r.error());

    return mapped_row("payment", std::to_string(id), changed, false, std::move(data));
}

}  // namespace orlenta
