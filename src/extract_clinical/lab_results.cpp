#include "extract_clinical/clinical.h"
#include "extract/value_rules.h"

namespace orlenta {

// The statements and row mappers of lab results are not part of clinical.h; they keep external
// linkage only so that their tests can reach them.
extern const std::string_view LAB_MEASUREMENTS_SQL;
extern const std::string_view LAB_RESULTS_SQL;
Result<std::optional<DetailRow>> map_lab_measurement(const DbRow& row);
Result<MappedRow> map_lab_result(const DbRow& row, const DetailGroups& measurements);

const std::string_view LAB_MEASUREMENTS_SQL =
    "SELECT WIZ_ID, WSKAZNIK_ID, INDEX_NAME, JM, I_VALUE, CAST(D_VALUE AS VARCHAR(30)), T_VALUE, B_VALUE, IN_RANGE, "
    "CAST(MIN_VAL AS VARCHAR(30)), CAST(MAX_VAL AS VARCHAR(30)), OPIS, IS_DELETED FROM WIZLABD";

const std::string_view LAB_RESULTS_SQL =
    "SELECT WIZ_ID, ANI_ID, CUST_ID, CAST(DATA AS VARCHAR(30)), CAST(GODZ AS VARCHAR(30)), DOCTOR_ID, STATUS, "
    "CUST_INFORMED, IS_DELETED, CAST(TIME_CHG AS VARCHAR(30)) FROM WIZLABM";

namespace {

namespace measurement {
enum Col : std::size_t { WIZ_ID, WSKAZNIK_ID, INDEX_NAME, JM, I_VALUE, D_VALUE, T_VALUE, B_VALUE, IN_RANGE, MIN_VAL, MAX_VAL, OPIS, IS_DELETED };
}

namespace result {
enum Col : std::size_t { WIZ_ID, ANI_ID, CUST_ID, DATA, GODZ, DOCTOR_ID, STATUS, CUST_INFORMED, IS_DELETED, TIME_CHG };
}

}  // namespace

// Reads follow a fixed order so that a broken row always reports the same column first.
Result<std::optional<DetailRow>> map_lab_measurement(const DbRow& row) {
    using namespace measurement;
    RowReader r(row);
    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    const std::optional<std::int32_t> visit = r.opt_i32(WIZ_ID);
    const bool deleted = parse_flag(r.opt_text(IS_DELETED)) == true;
    if (r.failed()) return fail(r.error());
    // A cancelled measurement is dropped before its other columns are touched.
    if (deleted) return std::optional<DetailRow>{};

    nlohmann::json item = nlohmann::json::object();
    item["indicator_ref"] = text(WSKAZNIK_ID);
    item["name"] = text(INDEX_NAME);
    item["unit"] = text(JM);
    item["value_int"] = json_opt(r.opt_i32(I_VALUE));
    item["value_num"] = text(D_VALUE);
    OptText value_text = trim_opt(r.opt_text(T_VALUE));
    if (!value_text) {
        // The long text is only a fallback; a value that cannot be read there must not cost the
        // whole lab result, so its failure leaves the value empty.
        auto long_text = row.opt_text(B_VALUE);
        if (long_text) value_text = trim_opt(*long_text);
    }
    item["value_text"] = json_opt(value_text);
    item["in_range"] = json_opt(r.opt_i32(IN_RANGE));
    item["min"] = text(MIN_VAL);
    item["max"] = text(MAX_VAL);
    item["note"] = text(OPIS);
    if (r.failed()) return fail(r.error());

    DetailRow out;
    if (visit) out.key = std::to_string(*visit);
    out.item = std::move(item);
    return std::optional<DetailRow>(std::move(out));
}

Result<MappedRow> map_lab_result(const DbRow& row, const DetailGroups& measurements) {
    using namespace result;
    RowReader r(row);
    auto text = [&](std::size_t col) { return json_opt(trim_opt(r.opt_text(col))); };

    const std::string id = std::to_string(r.i32(WIZ_ID));
    const OptText changed = r.opt_text(TIME_CHG);

    nlohmann::json data = nlohmann::json::object();
    data["visit_ref"] = id;
    data["animal_ref"] = text(ANI_ID);
    data["customer_ref"] = text(CUST_ID);
    {
        const OptText date = r.opt_text(DATA);
        const OptText time = r.opt_text(GODZ);
        data["collected_at"] = json_opt(join_date_time(date, time));
    }
    data["doctor_ref"] = json_id(r.opt_i32(DOCTOR_ID));
    data["status"] = json_opt(r.opt_i32(STATUS));
    data["customer_informed"] = json_opt(parse_flag(r.opt_text(CUST_INFORMED)));
    const bool deleted = parse_flag(r.opt_text(IS_DELETED)) == true;
    if (r.failed()) return fail(r.error());

    MappedRow out = mapped_row("lab_result", id, changed, deleted, std::move(data));
    auto grouped = measurements.grouped_items(id);
    if (!grouped) return fail(std::move(grouped.error()));
    out.record.raw_data["measurements"] = std::move(*grouped);
    return out;
}

Result<EntityOutcome> extract_lab_results(DbConnection& conn, const std::optional<std::string>& since, OutputFile& out) {
    // Measurements are read whole even in an incremental run: a changed result must carry all of
    // its measurements, changed or not.
    auto measurements = load_detail_groups(conn, LAB_MEASUREMENTS_SQL, map_lab_measurement, out.folder());
    if (!measurements) return fail(measurements.error());
    return write_entity_rows(conn, LAB_RESULTS_SQL, since, out,
                             [&](const DbRow& row) { return map_lab_result(row, *measurements); });
}

}  // namespace orlenta
