#include "extract/value_rules.h"
#include "extract_pricing/pricing.h"

namespace orlenta {

const std::string_view PRICE_TIERS_SQL =
    "SELECT ITEM_ID, CAST(BASE_PRICE AS VARCHAR(30)), "
    "CAST(MARZA1 AS VARCHAR(30)), CAST(CENA1 AS VARCHAR(30)), CAST(MARZA2 AS VARCHAR(30)), CAST(CENA2 AS VARCHAR(30)), "
    "CAST(MARZA3 AS VARCHAR(30)), CAST(CENA3 AS VARCHAR(30)), CAST(MARZA4 AS VARCHAR(30)), CAST(CENA4 AS VARCHAR(30)), "
    "CAST(MARZA5 AS VARCHAR(30)), CAST(CENA5 AS VARCHAR(30)), CAST(MARZA6 AS VARCHAR(30)), CAST(CENA6 AS VARCHAR(30)), "
    "CAST(MARZA7 AS VARCHAR(30)), CAST(CENA7 AS VARCHAR(30)), CAST(MARZA8 AS VARCHAR(30)), CAST(CENA8 AS VARCHAR(30)), "
    "CAST(MARZA9 AS VARCHAR(30)), CAST(CENA9 AS VARCHAR(30)), CAST(MARZA10 AS VARCHAR(30)), "
    "CAST(CENA10 AS VARCHAR(30)), CAST(TIME_CHG AS VARCHAR(30)) FROM CENY";

namespace {

constexpr std::size_t ITEM_ID = 0;
constexpr std::size_t BASE_PRICE = 1;
constexpr std::size_t TIME_CHG = 22;
constexpr int LEVELS = 10;

}  // namespace

Result<MappedRow> map_price_tier(const DbRow& row) {
    RowReader r(row);
    // The item id is kept exactly as read: it is what the price items' lines refer to.
    std::string item_id = r.text(ITEM_ID);
    const OptText changed = r.opt_text(TIME_CHG);

    // Level n sits in columns 2n (margin) and 2n + 1 (price). An unused level is left out rather
    // than written as nulls, and the kept ones keep their own numbers: level 7 stays level 7
    // even when levels 1 to 6 are empty.
    nlohmann::json tiers = nlohmann::json::array();
    for (int n = 1; n <= LEVELS; ++n) {
        const OptText margin = trim_opt(r.opt_text(2 * n));
        const OptText price = trim_opt(r.opt_text(2 * n + 1));
        if (!margin && !price) continue;
        nlohmann::json level = nlohmann::json::object();
        level["level"] = n;
        level["margin_pct"] = json_opt(margin);
        level["price"] = json_opt(price);
        tiers.push_back(std::move(level));
    }
    // Prices and margins stay the database's decimal text; parsing them would invent binary fractions.
    const OptText base_price = trim_opt(r.opt_text(BASE_PRICE));
    if (r.failed()) return fail(r.error());

    nlohmann::json data = nlohmann::json::object();
    data["base_price"] = json_opt(base_price);
    data["item_ref"] = item_id;
    data["tiers"] = std::move(tiers);

    return mapped_row("price_tier", std::move(item_id), changed, false, std::move(data));
}

}  // namespace orlenta
