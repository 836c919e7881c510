#include "extract/value_rules.h"
#include "extract_pricing/pricing.h"

namespace orlenta {

// ITEM_MED has no change time: the table is read whole in every run.
const std::string_view ITEM_MEDICAL_SQL =
    "SELECT ITEM_ID, POZWOLENIE, TREAT_TIME, INSTRUCTION, EKLZG_DRUG_ID, EKLZG_DRUG_PCKG FROM ITEM_MED";

Result<MappedRow> map_item_medical(const DbRow& row) {
    RowReader r(row);
    auto text = [&](std::size_t i) { return json_opt(trim_opt(r.opt_text(i))); };

    // The item id is kept exactly as read: it is what the price items' lines refer to.
    std::string item_id = r.text(0);
    if (r.failed()) return fail(r.error());

    nlohmann::json data = nlohmann::json::object();
    data["item_ref"] = item_id;
    data["authorization"] = text(1);
    data["treatment_time"] = text(2);
    data["instruction"] = text(3);
    // The drug registry's id may hold letters, so it stays text even when it looks numeric.
    data["drug_id"] = text(4);
    data["drug_package"] = json_opt(r.opt_i32(5));
    if (r.failed()) return fail(r.error());

    return mapped_row("item_medical", std::move(item_id), std::nullopt, false, std::move(data));
}

}  // namespace orlenta
