#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"

namespace orlenta {

// EPIKRYZA has no change time: the table is read whole in every run.
const std::string_view EPICRISES_SQL = "SELECT WIZ_ID, EPIKRYZA FROM EPIKRYZA";

// An epicrisis belongs to its visit and has no id of its own, so the visit id serves as both;
// a visit with two epicrises gives two lines with the same id.
Result<MappedRow> map_epicrisis(const DbRow& row) {
    RowReader r(row);
    const std::int32_t visit = r.i32(0);
    if (r.failed()) return fail(r.error());
    std::string visit_ref = std::to_string(visit);

    nlohmann::json data = nlohmann::json::object();
    data["visit_ref"] = visit_ref;
    // Inner line breaks are part of the summary; only the ends are trimmed.
    data["text"] = json_opt(trim_opt(r.opt_text(1)));
    if (r.failed()) return fail(r.error());

    return mapped_row("epicrisis", std::move(visit_ref), std::nullopt, false, std::move(data));
}

}  // namespace orlenta
