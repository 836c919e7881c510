#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"

namespace orlenta {

// SZPITAL has no deletion flag: its rows are never exported as deleted.
const std::string_view HOSPITALIZATIONS_SQL =
    "SELECT HOTEL_ID, ANI_ID, CUST_ID, MSC_ID, CAST(DATE_OD AS VARCHAR(30)), CAST(DATE_DO AS VARCHAR(30)), "
    "IS_ACTIVE, OPIS, DOCTOR_ID, CHOROBA, CAST(DAILY_COST AS VARCHAR(30)), CAST(TOTAL_COST AS VARCHAR(30)), "
    "IS_OPER, CAST(OPER_DATE AS VARCHAR(30)), EXIT_REASON, EXIT_NOTES, STAY_TYPE, "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM SZPITAL";

namespace {

enum Col : std::size_t {
    HOTEL_ID, ANI_ID, CUST_ID, MSC_ID, DATE_OD,
    DATE_DO, IS_ACTIVE, OPIS, DOCTOR_ID, CHOROBA,
    DAILY_COST, TOTAL_COST, IS_OPER, OPER_DATE, EXIT_REASON,
    EXIT_NOTES, STAY_TYPE, TIME_CHG,
};

}  // namespace

Result<MappedRow> map_hospitalization(const DbRow& row) {
    RowReader r(row);
    // Change time first, id last: a row with several unreadable columns always reports the same one.
    const OptText changed = r.opt_text(TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    // Dates and amounts stay the database's own text: the stay's dates may carry a time of day.
    nlohmann::json data = nlohmann::json::object();
    data["animal_ref"] = text(ANI_ID);
    data["customer_ref"] = text(CUST_ID);
    data["place_ref"] = text(MSC_ID);
    data["start_date"] = text(DATE_OD);
    data["end_date"] = text(DATE_DO);
    data["is_active"] = json_opt(parse_flag(r.opt_text(IS_ACTIVE)));
    data["description"] = text(OPIS);
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    data["disease"] = text(CHOROBA);
    data["daily_cost"] = text(DAILY_COST);
    data["total_cost"] = text(TOTAL_COST);
    data["is_operation"] = json_opt(parse_flag(r.opt_text(IS_OPER)));
    data["operation_date"] = text(OPER_DATE);
    data["exit_reason"] = json_opt(r.opt_i32(EXIT_REASON));
    data["exit_notes"] = text(EXIT_NOTES);
    data["stay_type"] = json_opt(r.opt_i32(STAY_TYPE));

    const std::int32_t id = r.i32(HOTEL_ID);
    if (r.failed()) return fail(r.error());

    return mapped_row("hospitalization", std::to_string(id), changed, false, std::move(data));
}

}  // namespace orlenta
