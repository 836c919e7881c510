#include "extract/mappers.h"
#include "extract/value_rules.h"

namespace orlenta {

Result<EntityOutcome> write_entity_rows(DbConnection& conn, std::string_view sql_text,
                                        const std::optional<std::string>& since, OutputFile& out,
                                        const std::function<Result<MappedRow>(const DbRow&)>& map) {
    std::string sql(sql_text);
    std::vector<std::string> params;
    if (since) {
        sql += CHANGE_TIME_FILTER;
        params.push_back(*since);
    }
    auto cur = conn.query(sql, params);
    if (!cur) return fail(cur.error().text());
    EntityOutcome outcome;
    for (;;) {
        auto row = cur->next();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        auto mapped = map(**row);
        if (!mapped) return fail(mapped.error());
        if (auto st = write_record_line(out, mapped->record); !st) return fail(st.error());
        keep_max_mark(outcome.mark, std::move(mapped->mark_candidate));
        ++outcome.rows;
    }
    return outcome;
}

}  // namespace orlenta
