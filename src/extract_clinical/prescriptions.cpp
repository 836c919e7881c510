/*
 * Turns the rows of REC_MST into prescription records, each with the item list of its visit.
 * extract_prescriptions first loads REC_DTL through map_prescription_item into groups keyed by
 * visit, then has write_entity_rows pass each master row to map_prescription, which looks the list
 * up by that same key. The groups must therefore be loaded before the first master is mapped, and
 * must live until the writing is done.
 */
#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"

namespace orlenta {

namespace {

const std::string_view PRESCRIPTION_ITEMS_SQL =
    "SELECT WIZ_ID, ITEM_ID, ITEM_DESC, DAWKA, OPIS, CAST(QTY AS VARCHAR(30)), JM, OPAKOWANIE, "
    "CAST(IL_W_OPAK AS VARCHAR(30)), IS_PSYCHO, COMPOSITION FROM REC_DTL";

const std::string_view PRESCRIPTIONS_SQL =
    "SELECT LECZ_ID, WIZ_ID, CAST(DATA AS VARCHAR(30)), ANI_ID, CUST_ID, DOCTOR_ID, NOTES, "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM REC_MST";

namespace item {
// The values are positions in PRESCRIPTION_ITEMS_SQL counted from 0, so QTY is 5; a column added
// or moved there must move here too. The namespaces keep equal names apart: WIZ_ID is 0 here and 1
// in master.
enum Col : std::size_t {
    WIZ_ID, ITEM_ID, ITEM_DESC, DAWKA, OPIS,
    QTY, JM, OPAKOWANIE, IL_W_OPAK, IS_PSYCHO,
    COMPOSITION,
};
}  // namespace item

namespace master {
enum Col : std::size_t { LECZ_ID, WIZ_ID, DATA, ANI_ID, CUST_ID, DOCTOR_ID, NOTES, TIME_CHG };
}  // namespace master

Result<std::optional<DetailRow>> map_prescription_item(const DbRow& row) {
    RowReader r(row);
    const std::optional<std::int32_t> visit = r.opt_i32(item::WIZ_ID);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    nlohmann::json it = nlohmann::json::object();
    it["item_ref"] = text(item::ITEM_ID);
    it["item_desc"] = text(item::ITEM_DESC);
    it["dose"] = text(item::DAWKA);
    it["description"] = text(item::OPIS);
    it["qty"] = text(item::QTY);
    it["unit"] = text(item::JM);
    it["packaging"] = text(item::OPAKOWANIE);
    it["units_per_pack"] = text(item::IL_W_OPAK);
    it["is_psychotropic"] = json_opt(parse_flag(r.opt_text(item::IS_PSYCHO)));
    it["composition"] = text(item::COMPOSITION);
    // A row without a visit is read all the same, so a broken column there still ends the step.
    if (r.failed()) return fail(r.error());

    DetailRow out;
    // Only a missing visit leaves the key unset; visit 0 is present and gets the key "0".
    if (visit) out.key = std::to_string(*visit);
    out.item = std::move(it);
    return std::optional<DetailRow>(std::move(out));
}

// Items belong to the visit, so every prescription of one visit carries the visit's full list.
Result<MappedRow> map_prescription(const DbRow& row, const DetailGroups& items) {
    RowReader r(row);
    const std::int32_t id = r.i32(master::LECZ_ID);
    const std::optional<std::int32_t> visit = r.opt_i32(master::WIZ_ID);
    const OptText changed = r.opt_text(master::TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    nlohmann::json data = nlohmann::json::object();
    data["visit_ref"] = json_id(visit);
    data["date"] = text(master::DATA);
    data["animal_ref"] = text(master::ANI_ID);
    data["customer_ref"] = text(master::CUST_ID);
    data["doctor_ref"] = json_id(r.opt_i32(master::DOCTOR_ID));
    data["notes"] = text(master::NOTES);
    // id is a plain number even when its column could not be read, so it must not be used before
    // this check.
    if (r.failed()) return fail(r.error());

    MappedRow out = mapped_row("prescription", std::to_string(id), changed, false, std::move(data));
    // Without a visit there is nothing to look up: details without a visit belong to no one.
    if (!visit) {
        out.record.raw_data["items"] = "[]";
        return out;
    }
    // The key must be spelled as map_prescription_item spells it: visit 42 is "42" in both.
    auto grouped = items.grouped_items(std::to_string(*visit));
    if (!grouped) return fail(std::move(grouped.error()));
    out.record.raw_data["items"] = std::move(*grouped);
    return out;
}

}  // namespace

Result<EntityOutcome> extract_prescriptions(DbConnection& conn, const std::optional<std::string>& since, OutputFile& out) {
    // since is not applied to the items: a prescription that is written again needs its visit's
    // full list, including items that did not change.
    auto items = load_detail_groups(conn, PRESCRIPTION_ITEMS_SQL, map_prescription_item, out.folder());
    if (!items) return fail(items.error());
    const DetailGroups& groups = *items;
    return write_entity_rows(conn, PRESCRIPTIONS_SQL, since, out,
                             [&groups](const DbRow& row) { return map_prescription(row, groups); });
}

}  // namespace orlenta
