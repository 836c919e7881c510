/*
 * Builds treatment records from LECZ_MST, each with the entries of LECZ_DTL that share its visit.
 * load_treatment_items has to run first: it passes the detail rows through map_treatment_item,
 * which drops cancelled entries and keys the rest by visit. map_treatment then takes one master
 * row and those groups and attaches the matching list. The two sides meet only through the key,
 * the visit number written as decimal text.
 */
#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"

namespace orlenta {

const std::string_view TREATMENT_ITEMS_SQL =
    "SELECT WIZ_ID, ITEM_ID, ITEM_NAME, DAWKA, DAWKA_DAYS, OPIS, CAST(QTY AS VARCHAR(30)), JM, "
    "CAST(PRICE AS VARCHAR(30)), CAST(CENA_RABAT_BRT AS VARCHAR(30)), SERIA, KARENCJA, KARENCJA2, KAR_JAJA, "
    "KAR_MIOD, TYP_POD, DOCTOR_ID, IS_DELETED, CAST(DATA AS VARCHAR(30)) FROM LECZ_DTL";

const std::string_view TREATMENTS_SQL =
    "SELECT WIZ_ID, CAST(DATA AS VARCHAR(30)), ANI_ID, CUST_ID, DOCTOR_ID, NOTES, IS_DELETED, "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM LECZ_MST";

namespace {

namespace item {
// Positions in TREATMENT_ITEMS_SQL, counted from 0: IS_DELETED is 17 and DATA 18. The order must
// follow the statement, as a value is read by its position and not by its name.
enum Col : std::size_t {
    WIZ_ID, ITEM_ID, ITEM_NAME, DAWKA, DAWKA_DAYS,
    OPIS, QTY, JM, PRICE, CENA_RABAT_BRT,
    SERIA, KARENCJA, KARENCJA2, KAR_JAJA, KAR_MIOD,
    TYP_POD, DOCTOR_ID, IS_DELETED, DATA,
};
}  // namespace item

namespace master {
enum Col : std::size_t { WIZ_ID, DATA, ANI_ID, CUST_ID, DOCTOR_ID, NOTES, IS_DELETED, TIME_CHG };
}  // namespace master

Result<std::optional<DetailRow>> map_treatment_item(const DbRow& row) {
    RowReader r(row);
    const std::optional<std::int32_t> visit = r.opt_i32(item::WIZ_ID);
    // An empty optional compares unequal to true, so an entry whose flag gives no value is kept.
    const bool deleted = parse_flag(r.opt_text(item::IS_DELETED)) == true;
    // The flag and the visit are both checked here, so an unreadable visit ends the step even when
    // the entry is cancelled.
    if (r.failed()) return fail(r.error());
    // A cancelled entry is dropped before its other columns are read: whatever they hold
    // cannot end the step.
    if (deleted) return std::optional<DetailRow>{};

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    nlohmann::json it = nlohmann::json::object();
    it["item_ref"] = text(item::ITEM_ID);
    it["item_name"] = text(item::ITEM_NAME);
    it["dose"] = text(item::DAWKA);
    it["dose_days"] = json_opt(r.opt_i32(item::DAWKA_DAYS));
    it["description"] = text(item::OPIS);
    it["qty"] = text(item::QTY);
    it["unit"] = text(item::JM);
    it["price_net"] = text(item::PRICE);
    it["price_discounted_gross"] = text(item::CENA_RABAT_BRT);
    it["batch"] = text(item::SERIA);

    // The object is attached whatever its four values are, so an entry without any of these
    // periods still has the same shape.
    nlohmann::json withdrawal = nlohmann::json::object();
    withdrawal["meat"] = text(item::KARENCJA);
    withdrawal["milk"] = text(item::KARENCJA2);
    withdrawal["eggs"] = text(item::KAR_JAJA);
    withdrawal["honey"] = text(item::KAR_MIOD);
    it["withdrawal"] = std::move(withdrawal);

    it["administration_type"] = json_opt(r.opt_i32(item::TYP_POD));
    it["doctor_ref"] = json_id(r.opt_i32(item::DOCTOR_ID));
    it["applied_date"] = text(item::DATA);
    // A row without a visit is read all the same, so a broken column there still ends the step.
    if (r.failed()) return fail(r.error());

    DetailRow out;
    // A missing visit leaves the key unset instead of becoming "0", which would file the entry
    // under a real visit number.
    if (visit) out.key = std::to_string(*visit);
    out.item = std::move(it);
    return std::optional<DetailRow>(std::move(out));
}

}  // namespace

Result<DetailGroups> load_treatment_items(DbConnection& conn, const std::filesystem::path& folder) {
    return load_detail_groups(conn, TREATMENT_ITEMS_SQL, map_treatment_item, folder);
}

Result<MappedRow> map_treatment(const DbRow& row, const DetailGroups& items) {
    RowReader r(row);
    // The reads keep a fixed order (id and change time first, deletion flag last) so that a row
    // with several unreadable columns always reports the same one.
    const std::int32_t id = r.i32(master::WIZ_ID);
    if (r.failed()) return fail(r.error());
    const std::string source_id = std::to_string(id);
    const OptText changed = r.opt_text(master::TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    nlohmann::json data = nlohmann::json::object();
    // WIZ_ID serves three purposes: it is the record's source id, its visit reference and the key
    // of its items. Row 42 gives "42" for each, matching the key set in map_treatment_item.
    data["visit_ref"] = source_id;
    data["date"] = text(master::DATA);
    data["animal_ref"] = text(master::ANI_ID);
    data["customer_ref"] = text(master::CUST_ID);
    data["doctor_ref"] = json_id(r.opt_i32(master::DOCTOR_ID));
    data["notes"] = text(master::NOTES);

    const std::optional<bool> deleted = parse_flag(r.opt_text(master::IS_DELETED));
    if (r.failed()) return fail(r.error());

    // A deleted treatment is still returned, marked as deleted and with its items, whereas a
    // deleted entry vanishes from the list. A flag without a value counts as not deleted.
    MappedRow out = mapped_row("treatment", source_id, changed, deleted == true, std::move(data));
    auto grouped = items.grouped_items(source_id);
    if (!grouped) return fail(std::move(grouped.error()));
    out.record.raw_data["items"] = std::move(*grouped);
    return out;
}

}  // namespace orlenta
