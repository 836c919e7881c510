#include "extract/value_rules.h"
#include "extract_pricing/pricing.h"

namespace orlenta {

const std::string_view ITEM_DOSING_SQL =
    "SELECT ITEM_ID, GATUNEK_ID, DAWKA, CAST(DAWKA_KGMC AS VARCHAR(30)), CAST(TIME_CHG AS VARCHAR(30)) FROM DAWKIITM";

namespace {

enum Col : std::size_t { ITEM_ID, GATUNEK_ID, DAWKA, DAWKA_KGMC, TIME_CHG };

}  // namespace

// Every column may be NULL, the ids included: such a dosing is still exported, under an id with
// an empty part, rather than dropped.
Result<MappedRow> map_item_dosing(const DbRow& row) {
    RowReader r(row);
    const OptText item = trim_opt(r.opt_text(ITEM_ID));
    const OptText species = trim_opt(r.opt_text(GATUNEK_ID));
    const OptText changed = r.opt_text(TIME_CHG);

    nlohmann::json data = nlohmann::json::object();
    data["item_ref"] = json_opt(item);
    data["species_ref"] = json_opt(species);
    // The dose is free text written by the clinic; the dose per kilogram stays the database's
    // decimal text.
    data["dose"] = json_opt(trim_opt(r.opt_text(DAWKA)));
    data["dose_per_kg"] = json_opt(trim_opt(r.opt_text(DAWKA_KGMC)));
    if (r.failed()) return fail(r.error());

    return mapped_row("item_dosing", join_with_dash(item, species), changed, false, std::move(data));
}

}  // namespace orlenta
