#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"

namespace orlenta {

// HOUR is a keyword of Firebird's SQL: the column name only works quoted.
const std::string_view EXAMS_SQL =
    "SELECT BADANIE_ID, WIZ_ID, CAST(DATA AS VARCHAR(30)), CAST(\"HOUR\" AS VARCHAR(30)), ANI_ID, DOCTOR_ID, "
    "CHOROBA_ID, BADANIE, TETNO, TEMP, ODDECH, CAST(WAGA AS VARCHAR(30)), SKORA, OWLOS, UKL_POK, UKL_ODDECH, "
    "UKL_MOCZ, UKL_ROZR, UKL_RUCH, UKL_NERW, UKL_DOKR, ZM_PAT, DIAGNOZA, ROKOWANIE, ROKOW_OPIS, "
    "CAST(TIME_CHG AS VARCHAR(30)), IS_DELETED FROM BADANIA";

namespace {

enum Col : std::size_t {
    BADANIE_ID, WIZ_ID, DATA, HOUR, ANI_ID,
    DOCTOR_ID, CHOROBA_ID, BADANIE, TETNO, TEMP,
    ODDECH, WAGA, SKORA, OWLOS, UKL_POK,
    UKL_ODDECH, UKL_MOCZ, UKL_ROZR, UKL_RUCH, UKL_NERW,
    UKL_DOKR, ZM_PAT, DIAGNOZA, ROKOWANIE, ROKOW_OPIS,
    TIME_CHG, IS_DELETED,
};

}  // namespace

Result<MappedRow> map_exam(const DbRow& row) {
    RowReader r(row);
    // The reads keep a fixed order (change time first, id and deletion flag last) so that a row
    // with several unreadable columns always reports the same one.
    const OptText changed = r.opt_text(TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    nlohmann::json data = nlohmann::json::object();
    data["visit_ref"] = json_id(r.opt_i32(WIZ_ID));
    const OptText date = r.opt_text(DATA);
    const OptText time = r.opt_text(HOUR);
    data["performed_at"] = json_opt(join_date_time(date, time));
    data["animal_ref"] = text(ANI_ID);
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    data["disease_ref"] = text(CHOROBA_ID);
    data["exam_text"] = text(BADANIE);

    nlohmann::json vitals = nlohmann::json::object();
    vitals["pulse"] = json_opt(r.opt_i32(TETNO));
    vitals["temperature_raw"] = json_opt(r.opt_i32(TEMP));
    vitals["respiration"] = json_opt(r.opt_i32(ODDECH));
    vitals["weight_raw"] = text(WAGA);
    data["vitals"] = std::move(vitals);

    nlohmann::json systems = nlohmann::json::object();
    systems["skin"] = text(SKORA);
    systems["coat"] = text(OWLOS);
    systems["digestive"] = text(UKL_POK);
    systems["respiratory"] = text(UKL_ODDECH);
    systems["urinary"] = text(UKL_MOCZ);
    systems["reproductive"] = text(UKL_ROZR);
    systems["locomotor"] = text(UKL_RUCH);
    systems["nervous"] = text(UKL_NERW);
    systems["endocrine"] = text(UKL_DOKR);
    systems["pathological"] = text(ZM_PAT);
    data["systems"] = std::move(systems);

    data["diagnosis"] = text(DIAGNOZA);

    // The prognosis level is a small code in the clinic system, but it is kept as text.
    nlohmann::json prognosis = nlohmann::json::object();
    prognosis["level"] = text(ROKOWANIE);
    prognosis["notes"] = text(ROKOW_OPIS);
    data["prognosis"] = std::move(prognosis);

    const std::int32_t id = r.i32(BADANIE_ID);
    const std::optional<bool> deleted = parse_flag(r.opt_text(IS_DELETED));
    if (r.failed()) return fail(r.error());

    return mapped_row("exam", std::to_string(id), changed, deleted == true, std::move(data));
}

}  // namespace orlenta
