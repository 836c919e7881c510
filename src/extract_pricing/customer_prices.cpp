#include "extract/value_rules.h"
#include "extract_pricing/pricing.h"

namespace orlenta {

// CUST_PRICE has no change time: the table is read whole in every run.
const std::string_view CUSTOMER_PRICES_SQL =
    "SELECT CUST_ID, ITEM_ID, CAST(NET_PRICE AS VARCHAR(30)), CAST(BRT_PRICE AS VARCHAR(30)), "
    "CAST(DISCOUNT AS VARCHAR(30)), ITEM_NAME FROM CUST_PRICE";

// Every column may be NULL, the ids included: such a price is still exported, under an id
// with an empty part, rather than dropped.
Result<MappedRow> map_customer_price(const DbRow& row) {
    RowReader r(row);
    auto text = [&](std::size_t i) { return json_opt(trim_opt(r.opt_text(i))); };

    const OptText customer = trim_opt(r.opt_text(0));
    const OptText item = trim_opt(r.opt_text(1));

    nlohmann::json data = nlohmann::json::object();
    data["customer_ref"] = json_opt(customer);
    data["item_ref"] = json_opt(item);
    // Prices stay the database's decimal text; parsing them would invent binary fractions.
    data["net_price"] = text(2);
    data["gross_price"] = text(3);
    data["discount_pct"] = text(4);
    data["item_name"] = text(5);
    if (r.failed()) return fail(r.error());

    return mapped_row("customer_price", join_with_dash(customer, item), std::nullopt, false, std::move(data));
}

}  // namespace orlenta
