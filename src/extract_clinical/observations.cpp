#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"

namespace orlenta {

const std::string_view OBSERVATIONS_SQL =
    "SELECT OBSER_ID, ANI_ID, TRWA, CAST(DATA_POGR AS VARCHAR(30)), POGRYZIONY, ADRES, UWAGI, DOCTOR_ID, "
    "CAST(DATA1 AS VARCHAR(30)), WYNIK1, WIZ_ID1, CAST(DATA2 AS VARCHAR(30)), WYNIK2, WIZ_ID2, "
    "CAST(DATA3 AS VARCHAR(30)), WYNIK3, WIZ_ID3, CAST(DATA4 AS VARCHAR(30)), WYNIK4, WIZ_ID4, WAS_SZCZEP, "
    "CAST(SZCZEP_DATE AS VARCHAR(30)), POGR_IMIE, POGR_PHONE, POGR_EMAIL, EVENT_DTL, "
    "CAST(TIME_CHG AS VARCHAR(30)), IS_DELETED FROM OBSER";

namespace {

enum Col : std::size_t {
    OBSER_ID, ANI_ID, TRWA, DATA_POGR, POGRYZIONY,
    ADRES, UWAGI, DOCTOR_ID, DATA1, WYNIK1,
    WIZ_ID1, DATA2, WYNIK2, WIZ_ID2, DATA3,
    WYNIK3, WIZ_ID3, DATA4, WYNIK4, WIZ_ID4,
    WAS_SZCZEP, SZCZEP_DATE, POGR_IMIE, POGR_PHONE, POGR_EMAIL,
    EVENT_DTL, TIME_CHG, IS_DELETED,
};

// The four follow-up checks sit side by side in the row, three columns each.
constexpr std::size_t CHECK_COUNT = 4;
constexpr std::size_t CHECK_COLUMNS = 3;

}  // namespace

Result<MappedRow> map_observation(const DbRow& row) {
    RowReader r(row);
    // Change time first, id and deletion flag last: a row with several unreadable columns always
    // reports the same one.
    const OptText changed = r.opt_text(TIME_CHG);

    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    // Every check is kept, also an empty one, so that a check's place in the array is its number.
    nlohmann::json checks = nlohmann::json::array();
    for (std::size_t n = 0; n < CHECK_COUNT; ++n) {
        const std::size_t first = DATA1 + n * CHECK_COLUMNS;
        nlohmann::json check = nlohmann::json::object();
        check["date"] = text(first);
        check["result"] = text(first + 1);
        check["visit_ref"] = json_id(r.opt_i32(first + 2));
        checks.push_back(std::move(check));
    }

    nlohmann::json data = nlohmann::json::object();
    data["animal_ref"] = text(ANI_ID);
    data["duration_days"] = json_opt(r.opt_i32(TRWA));
    data["bite_date"] = text(DATA_POGR);
    data["bitten_person"] = text(POGRYZIONY);
    data["bite_address"] = text(ADRES);
    data["notes"] = text(UWAGI);
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    data["checks"] = std::move(checks);
    data["was_vaccinated"] = json_opt(parse_flag(r.opt_text(WAS_SZCZEP)));
    data["vaccination_date"] = text(SZCZEP_DATE);

    nlohmann::json contact = nlohmann::json::object();
    contact["name"] = text(POGR_IMIE);
    contact["phone"] = text(POGR_PHONE);
    contact["email"] = text(POGR_EMAIL);
    data["bitten_contact"] = std::move(contact);

    data["event_details"] = text(EVENT_DTL);

    const std::int32_t id = r.i32(OBSER_ID);
    const std::optional<bool> deleted = parse_flag(r.opt_text(IS_DELETED));
    if (r.failed()) return fail(r.error());

    return mapped_row("observation", std::to_string(id), changed, deleted == true, std::move(data));
}

}  // namespace orlenta
