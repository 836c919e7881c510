/*
 * Runs one entity's query, optionally limited to changes since a mark, and writes each mapped row
 * as an output line while the outcome gathers the row count and the mark.
 */
#include "extract/mappers.h"
#include "extract/row_pipeline.h"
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
    // Mapped and written on the pipeline's own thread, while this one fetches.
    EntityOutcome outcome;
    auto done = consume_rows(conn, sql, params, [&](const DbRow& row) -> Status {
        auto mapped = map(row);
        if (!mapped) return fail(std::move(mapped.error()));
        if (auto st = write_record_line(out, mapped->record); !st) return st;
        // Reached once the line is written, so a row that fails to map or write changes neither
        // mark nor count.
        keep_max_mark(outcome.mark, std::move(mapped->mark_candidate));
        ++outcome.rows;
        return {};
    });
    if (!done) return fail(std::move(done.error()));
    return outcome;
}

}  // namespace orlenta
