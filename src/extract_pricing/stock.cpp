#include "extract/value_rules.h"
#include "extract_pricing/pricing.h"

namespace orlenta {

const std::string_view STOCK_SQL =
    "SELECT MAGAZYN, ITEM_ID, NAZWA, JM, CAST(QTY AS VARCHAR(30)), CAST(QTY_ONHAND AS VARCHAR(30)), "
    "CAST(QTY_ALLOC AS VARCHAR(30)), CAST(QTY_ORDERED AS VARCHAR(30)), CAST(MINIMUM AS VARCHAR(30)), "
    "CAST(LAST_COST AS VARCHAR(30)), CAST(AVG_COST AS VARCHAR(30)), SHELF_ID, CAST(CLOSE_EXPIRE AS VARCHAR(30)), "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM MAGAZYN";

namespace {

enum Col : std::size_t {
    MAGAZYN, ITEM_ID, NAZWA, JM, QTY, QTY_ONHAND, QTY_ALLOC,
    QTY_ORDERED, MINIMUM, LAST_COST, AVG_COST, SHELF_ID, CLOSE_EXPIRE, TIME_CHG,
};

}  // namespace

// MAGAZYN has no key of its own and every column may be NULL: a row without a warehouse or an
// item is still a stock entry, exported under an id with an empty part rather than dropped.
Result<MappedRow> map_stock(const DbRow& row) {
    RowReader r(row);
    const OptText warehouse = trim_opt(r.opt_text(MAGAZYN));
    const OptText item = trim_opt(r.opt_text(ITEM_ID));
    const OptText changed = r.opt_text(TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    // Quantities, costs and the expiry stay the database's own text, never parsed.
    nlohmann::json data = nlohmann::json::object();
    data["warehouse_ref"] = json_opt(warehouse);
    data["item_ref"] = json_opt(item);
    data["name"] = text(NAZWA);
    data["unit"] = text(JM);
    data["qty"] = text(QTY);
    data["on_hand"] = text(QTY_ONHAND);
    data["allocated"] = text(QTY_ALLOC);
    data["ordered"] = text(QTY_ORDERED);
    data["min"] = text(MINIMUM);
    data["last_cost"] = text(LAST_COST);
    data["avg_cost"] = text(AVG_COST);
    data["shelf_ref"] = text(SHELF_ID);
    data["close_expire"] = text(CLOSE_EXPIRE);
    if (r.failed()) return fail(r.error());

    return mapped_row("stock", join_with_dash(warehouse, item), changed, false, std::move(data));
}

}  // namespace orlenta
