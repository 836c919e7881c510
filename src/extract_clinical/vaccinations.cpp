#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"

namespace orlenta {

// SZCZRACH has no change time: the table is read whole in every run.
const std::string_view VACCINATIONS_SQL =
    "SELECT DOC_ID, DOC_NR, ODDZIAL, DOC_YEAR, ANI_ID, CUST_ID, CAST(DATA_WYST AS VARCHAR(30)), "
    "CAST(NETTO AS VARCHAR(30)), CAST(BRUTTO AS VARCHAR(30)), UWAGI, DOCTOR_ID, WIZ_ID FROM SZCZRACH";

namespace {

std::string number_or_zero(const std::optional<std::int32_t>& v) { return std::to_string(v.value_or(0)); }

}  // namespace

// The reads follow a fixed order so that a broken row always reports the same column first.
Result<MappedRow> map_vaccination(const DbRow& row) {
    RowReader r(row);
    auto text = [&](std::size_t i) { return json_opt(trim_opt(r.opt_text(i))); };

    // A document is known by its number within a department and a year; none of the parts is
    // required, so missing ones still give an id of a fixed shape.
    const OptText doc_id = trim_opt(r.opt_text(0));
    const std::optional<std::int32_t> department = r.opt_i32(2);
    const std::optional<std::int32_t> doc_number = r.opt_i32(1);
    const std::optional<std::int32_t> doc_year = r.opt_i32(3);
    std::string source_id = doc_id.value_or(std::string()) + "-" + number_or_zero(department) + "-" +
                            number_or_zero(doc_number) + "-" + number_or_zero(doc_year);

    nlohmann::json data = nlohmann::json::object();
    data["animal_ref"] = text(4);
    data["customer_ref"] = text(5);
    data["visit_ref"] = json_id(r.opt_i32(11));
    data["issued_date"] = text(6);
    // Amounts stay the database's decimal text; parsing them would invent binary fractions.
    data["amount_net"] = text(7);
    data["amount_gross"] = text(8);
    data["notes"] = text(9);
    data["doctor_ref"] = json_id(r.opt_i32(10));
    data["doc_number"] = json_opt(doc_number);
    data["department"] = json_opt(department);
    data["doc_year"] = json_opt(doc_year);
    if (r.failed()) return fail(r.error());

    return mapped_row("vaccination", std::move(source_id), std::nullopt, false, std::move(data));
}

}  // namespace orlenta
