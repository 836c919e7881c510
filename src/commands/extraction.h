#pragma once
// One whole export: the database, the package folder, the entity steps in their fixed order
// and the manifest.
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/package.h"
#include "commands/records.h"
#include "extract/mappers.h"
#include "host/app_handle.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

struct ExtractReport {
    bool ok = true;
    std::string bundle_path;
    std::string mode;
    Counts counts;
    Marks high_water_marks;
    std::vector<std::string> errors;

    nlohmann::ordered_json to_json() const;
};

// How one entity step reads the database.
struct EntityStep {
    std::string_view stem;
    bool filtered = false;  // an incremental run reads only rows changed after the since mark
    // A step over one query: its statement, and the mapper (made once per run, after whatever
    // the step loads before its query).
    std::function<std::string(const ExtractConfig&)> sql;
    std::function<Result<RowMapper>(DbConnection&, const ExtractConfig&)> mapper;
    // A step that runs its own queries and writes its own lines.
    std::function<Result<EntityOutcome>(DbConnection&, const std::optional<std::string>& since, OutputFile&,
                                        const ExtractConfig&)>
        whole;
};

// Runs the export on the calling thread; the manifest's time is the clock's. The error is a
// run-level failure text.
Result<ExtractReport> run_extraction_job(AppHandle& app, const ExtractConfig& config, Clock& clock = system_clock());

}  // namespace orlenta
