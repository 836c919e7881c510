/*
 * Turns rows of WIZYTY into "visit" records for the export. VISITS_SQL fixes the column order, Col
 * names those positions, and map_visit reads one row through them into a JSON object with nested
 * clinical and related parts. Read errors gather in the RowReader and are checked once, after the
 * last read and before a record is built.
 */
#include "extract/mappers.h"
#include "extract/value_rules.h"

namespace orlenta {

// HOUR is a keyword of Firebird's SQL: the column name only works quoted.
const std::string_view VISITS_SQL =
    "SELECT WIZ_ID, ANI_ID, CUST_ID, DOCTOR_ID, TYP_WIZ, CAST(DATA AS VARCHAR(30)), CAST(\"HOUR\" AS VARCHAR(30)), "
    "CAST(DATA_END AS VARCHAR(30)), CAST(TIME_END AS VARCHAR(30)), DURATION, CAST(DATA_ZGLOSZ AS VARCHAR(30)), "
    "CAST(GODZ_ZGLOSZ AS VARCHAR(30)), CAST(AMOUNT AS VARCHAR(30)), CAST(WAGA AS VARCHAR(30)), "
    "CAST(TEMPER AS VARCHAR(30)), WYWIAD, BADANIE_OPIS, ANI_DESC, ZALECENIA, PROF_OPIS, OBSER_OPIS, RECEPT_OPIS, "
    "ADV_EXAM_DESC, PRIV_NOTES, ODDZIAL, IS_FINISH, IS_DELETED, LECZENIE_ID, RECEPTA_ID, BADANIE_ID, "
    "CAST(TIME_CHG AS VARCHAR(30)) FROM WIZYTY";

namespace {

// Each value is a position in the select list of VISITS_SQL, from WIZ_ID = 0 to TIME_CHG = 30. A
// column added or moved in one must be added or moved in the other, or later fields silently read
// their neighbours.
enum Col : std::size_t {
    WIZ_ID, ANI_ID, CUST_ID, DOCTOR_ID, TYP_WIZ,
    DATA, HOUR, DATA_END, TIME_END, DURATION,
    DATA_ZGLOSZ, GODZ_ZGLOSZ, AMOUNT, WAGA, TEMPER,
    WYWIAD, BADANIE_OPIS, ANI_DESC, ZALECENIA, PROF_OPIS,
    OBSER_OPIS, RECEPT_OPIS, ADV_EXAM_DESC, PRIV_NOTES, ODDZIAL,
    IS_FINISH, IS_DELETED, LECZENIE_ID, RECEPTA_ID, BADANIE_ID,
    TIME_CHG,
};

}  // namespace

Result<MappedRow> map_visit(const DbRow& row) {
    RowReader r(row);
    // The reads keep this order (change time first, id and deletion flag last) so that a row
    // with several unreadable columns always reports the same one.
    const OptText changed = r.opt_text(TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };
    // Two separate statements fix date before time; as arguments of one call, the reads could run
    // in either order.
    auto date_time = [&](std::size_t date_col, std::size_t time_col) {
        OptText date = r.opt_text(date_col);
        OptText time = r.opt_text(time_col);
        return json_opt(join_date_time(date, time));
    };

    // nlohmann::json sorts object members by name, so the order of these assignments decides the
    // order of the reads, not of the output.
    nlohmann::json data = nlohmann::json::object();
    data["animal_ref"] = text(ANI_ID);
    data["customer_ref"] = text(CUST_ID);
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    data["type_ref"] = json_id(r.opt_i32(TYP_WIZ));
    data["started_at"] = date_time(DATA, HOUR);
    data["ended_at"] = date_time(DATA_END, TIME_END);
    data["duration_min"] = json_opt(r.opt_i32(DURATION));
    data["reported_at"] = date_time(DATA_ZGLOSZ, GODZ_ZGLOSZ);
    // The query casts these three to VARCHAR, so they travel as text and no floating-point
    // rounding can alter them.
    data["amount_gross"] = text(AMOUNT);
    data["weight_raw"] = text(WAGA);
    data["temperature_raw"] = text(TEMPER);

    nlohmann::json clinical = nlohmann::json::object();
    clinical["anamnesis"] = text(WYWIAD);
    clinical["examination"] = text(BADANIE_OPIS);
    clinical["animal_state"] = text(ANI_DESC);
    clinical["recommendations"] = text(ZALECENIA);
    clinical["prophylaxis"] = text(PROF_OPIS);
    clinical["observation"] = text(OBSER_OPIS);
    clinical["prescription_note"] = text(RECEPT_OPIS);
    clinical["advanced_exam"] = text(ADV_EXAM_DESC);
    data["clinical"] = std::move(clinical);

    data["private_notes"] = text(PRIV_NOTES);
    data["department"] = text(ODDZIAL);
    data["is_finished"] = json_opt(parse_flag(r.opt_text(IS_FINISH)));

    nlohmann::json related = nlohmann::json::object();
    related["treatment_id"] = json_id(r.opt_i32(LECZENIE_ID));
    related["prescription_id"] = json_id(r.opt_i32(RECEPTA_ID));
    related["exam_id"] = json_id(r.opt_i32(BADANIE_ID));
    data["related"] = std::move(related);

    const std::int32_t id = r.i32(WIZ_ID);
    const std::optional<bool> deleted = parse_flag(r.opt_text(IS_DELETED));
    if (r.failed()) return fail(r.error());

    // An empty flag compares unequal to true, so a visit counts as deleted only when its flag
    // parsed as true.
    return mapped_row("visit", std::to_string(id), changed, deleted == true, std::move(data));
}

}  // namespace orlenta
