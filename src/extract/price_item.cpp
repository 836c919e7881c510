/*
 * Maps one row of the price list to an export record. The mapper finds each column by its position
 * in the SELECT, so adding or moving a column there means renumbering the reads. Values pass
 * through the trimming and flag rules into one JSON object, where a blank or null column becomes
 * null. mapped_row then adds the change time and the mark candidate.
 */
#include "extract/mappers.h"
#include "extract/value_rules.h"

namespace orlenta {

// Columns count from 0, ITEM_ID, to 29, TIME_CHG. The text ends without a WHERE because
// CHANGE_TIME_FILTER brings its own.
const std::string_view PRICE_ITEMS_SQL =
    "SELECT ITEM_ID, NAZWA, NAZWA_REC, FISCAL_NAME, GROUP_ID, IS_TOWAR, JM, IS_ACTIVE, BARCODE, VAT_CODE, "
    "CAST(CENA_SPRZ AS VARCHAR(30)), CAST(CENA_SPRZ_BRT AS VARCHAR(30)), CAST(CENA_ZAK AS VARCHAR(30)), "
    "CAST(MARZA AS VARCHAR(30)), PRODUCENT, WYTWORCA, PODMIOT_ODP, ATCVET, VET_CODE, CONTROLLED, PSYCHO, VENENA, "
    "KARENCJA, KARENCJA2, KAR_JAJA, KAR_MIOD, CAST(QTY_ONHAND AS VARCHAR(30)), CAST(MINIMUM AS VARCHAR(30)), "
    "CAST(STAN_MAX AS VARCHAR(30)), CAST(TIME_CHG AS VARCHAR(30)) FROM CENNIK";

Result<MappedRow> map_price_item(const DbRow& row) {
    RowReader r(row);
    // Prices, quantities and withdrawal periods stay the database's text: no number is parsed here,
    // so nothing is rounded on the way.
    auto text = [&r](std::size_t column) { return json_opt(trim_opt(r.opt_text(column))); };
    auto flag = [&r](std::size_t column) { return json_opt(parse_flag(r.opt_text(column))); };

    const OptText changed = r.opt_text(29);
    // A missing or unrecognised flag makes the item a service, so `kind` is never null, unlike the
    // flags below.
    const bool goods = parse_flag(r.opt_text(5)).value_or(false);

    nlohmann::json data = nlohmann::json::object();
    data["name"] = text(1);
    data["recipe_name"] = text(2);
    data["fiscal_name"] = text(3);
    data["group_ref"] = text(4);
    data["kind"] = goods ? "goods" : "service";
    data["unit"] = text(6);
    data["is_active"] = flag(7);
    data["barcode"] = text(8);
    data["vat_ref"] = text(9);
    data["price_net"] = text(10);
    data["price_gross"] = text(11);
    data["purchase_price"] = text(12);
    data["margin_pct"] = text(13);
    data["currency"] = "PLN";

    // The maker may stand in either column and PRODUCENT wins; a WYTWORCA that cannot be read
    // only leaves the maker unknown, it does not lose the whole item.
    OptText manufacturer = trim_opt(r.opt_text(14));
    // A blank PRODUCENT counts as absent. Column 15 is read from the row itself, since a failure
    // kept in `r` would fail the item.
    if (!manufacturer && !r.failed()) {
        if (auto second = row.opt_text(15)) manufacturer = trim_opt(*second);
    }
    data["manufacturer"] = json_opt(manufacturer);

    data["responsible_entity"] = text(16);
    data["atc_vet"] = text(17);
    data["vet_code"] = text(18);
    data["controlled"] = flag(19);
    data["psychotropic"] = flag(20);
    data["narcotic"] = flag(21);

    nlohmann::json withdrawal = nlohmann::json::object();
    withdrawal["meat"] = text(22);
    withdrawal["milk"] = text(23);
    withdrawal["eggs"] = text(24);
    withdrawal["honey"] = text(25);
    data["withdrawal"] = std::move(withdrawal);

    nlohmann::json stock = nlohmann::json::object();
    stock["on_hand"] = text(26);
    stock["min"] = text(27);
    stock["max"] = text(28);
    data["stock"] = std::move(stock);

    std::string source_id = r.text(0);
    // After a failed read `r` hands out empty values and keeps the first error, so this one check
    // must come before the record is built.
    if (r.failed()) return fail(r.error());

    return mapped_row("price_item", std::move(source_id), changed, false, std::move(data));
}

}  // namespace orlenta
