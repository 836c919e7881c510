#include "extract_clinical/clinical.h"
#include "extract/value_rules.h"

namespace orlenta {

// The statements, the card key and the row mappers of treatment cards are not part of
// clinical.h; they keep external linkage only so that their tests can reach them.
extern const std::string_view TREATMENT_CARD_ITEMS_SQL;
extern const std::string_view TREATMENT_CARDS_SQL;
std::optional<std::string> treatment_card_key(std::optional<std::int32_t> visit, std::optional<std::int32_t> sub);
Result<std::optional<DetailRow>> map_treatment_card_item(const DbRow& row);
Result<MappedRow> map_treatment_card(const DbRow& row, const DetailGroups& items);

const std::string_view TREATMENT_CARD_ITEMS_SQL =
    "SELECT WIZ_ID, SUB_ID, SEQ_NR, STATUS, ITEM_ID, ITEM_NAME, JM, CAST(QTY AS VARCHAR(30)), NOTES, DOCTOR_ID "
    "FROM TREATCARD_DTL";

const std::string_view TREATMENT_CARDS_SQL =
    "SELECT WIZ_ID, SUB_ID, ANI_ID, CUST_ID, CAST(WIZ_DATE AS VARCHAR(30)), CAST(WIZ_TIME AS VARCHAR(30)), DOCTOR_ID, "
    "OPER_KIND, OPER_DESC, PREMED, NARKOSIS, POST_OPER_RECOM, STATUS FROM TREATCARD_MST";

namespace {

namespace item {
enum Col : std::size_t { WIZ_ID, SUB_ID, SEQ_NR, STATUS, ITEM_ID, ITEM_NAME, JM, QTY, NOTES, DOCTOR_ID };
}

namespace card {
enum Col : std::size_t {
    WIZ_ID, SUB_ID, ANI_ID, CUST_ID, WIZ_DATE, WIZ_TIME, DOCTOR_ID,
    OPER_KIND, OPER_DESC, PREMED, NARKOSIS, POST_OPER_RECOM, STATUS,
};
}

}  // namespace

// A card without a sub-number is the visit's first card, so it shares the key of sub-number 0.
std::optional<std::string> treatment_card_key(std::optional<std::int32_t> visit, std::optional<std::int32_t> sub) {
    if (!visit) return std::nullopt;
    return std::to_string(*visit) + "-" + std::to_string(sub.value_or(0));
}

// Reads follow a fixed order so that a broken row always reports the same column first.
Result<std::optional<DetailRow>> map_treatment_card_item(const DbRow& row) {
    using namespace item;
    RowReader r(row);
    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    const std::optional<std::int32_t> visit = r.opt_i32(WIZ_ID);
    const std::optional<std::int32_t> sub = r.opt_i32(SUB_ID);

    nlohmann::json entry = nlohmann::json::object();
    entry["seq"] = json_opt(r.opt_i32(SEQ_NR));
    entry["status"] = json_opt(r.opt_i32(STATUS));
    entry["item_ref"] = text(ITEM_ID);
    entry["item_name"] = text(ITEM_NAME);
    entry["unit"] = text(JM);
    entry["qty"] = text(QTY);
    entry["notes"] = text(NOTES);
    entry["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    if (r.failed()) return fail(r.error());

    return std::optional<DetailRow>(DetailRow{treatment_card_key(visit, sub), std::move(entry)});
}

Result<MappedRow> map_treatment_card(const DbRow& row, const DetailGroups& items) {
    using namespace card;
    RowReader r(row);
    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    const std::optional<std::int32_t> visit = r.opt_i32(WIZ_ID);
    const std::optional<std::int32_t> sub = r.opt_i32(SUB_ID);
    // Cards of no visit all get "0"; no item key lacks its "-", so they find no items.
    const std::string id = treatment_card_key(visit, sub).value_or("0");

    nlohmann::json data = nlohmann::json::object();
    data["visit_ref"] = json_id(visit);
    data["sub_id"] = json_opt(sub);
    data["animal_ref"] = text(ANI_ID);
    data["customer_ref"] = text(CUST_ID);
    {
        const OptText date = r.opt_text(WIZ_DATE);
        const OptText time = r.opt_text(WIZ_TIME);
        data["performed_at"] = json_opt(join_date_time(date, time));
    }
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    data["operation_kind"] = text(OPER_KIND);
    data["operation_desc"] = text(OPER_DESC);
    data["premedication"] = json_opt(r.opt_i32(PREMED));
    data["anesthesia"] = json_opt(r.opt_i32(NARKOSIS));
    data["post_op_recommendations"] = text(POST_OPER_RECOM);
    data["status"] = json_opt(r.opt_i32(STATUS));
    if (r.failed()) return fail(r.error());

    MappedRow out = mapped_row("treatment_card", id, std::nullopt, false, std::move(data));
    auto grouped = items.grouped_items(id);
    if (!grouped) return fail(std::move(grouped.error()));
    out.record.raw_data["items"] = std::move(*grouped);
    return out;
}

Result<EntityOutcome> extract_treatment_cards(DbConnection& conn, OutputFile& out) {
    auto items = load_detail_groups(conn, TREATMENT_CARD_ITEMS_SQL, map_treatment_card_item, out.folder());
    if (!items) return fail(items.error());
    // Cards carry no change time, so they are read whole in every run and leave no mark.
    return write_entity_rows(conn, TREATMENT_CARDS_SQL, std::nullopt, out,
                             [&](const DbRow& row) { return map_treatment_card(row, *items); });
}

}  // namespace orlenta
