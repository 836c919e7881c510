#pragma once
// The clinical entities of the export.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "extract/mappers.h"
#include "extract_clinical/detail_groups.h"

namespace orlenta {

// Treatments: the items of LECZ_DTL grouped by visit, then one line per LECZ_MST row.
extern const std::string_view TREATMENT_ITEMS_SQL;
extern const std::string_view TREATMENTS_SQL;
// The items' file goes in the folder (the package folder).
Result<DetailGroups> load_treatment_items(DbConnection& conn, const std::filesystem::path& folder);
Result<MappedRow> map_treatment(const DbRow& row, const DetailGroups& items);

// Whole steps: they load their details, run their own master query and write their lines.
Result<EntityOutcome> extract_prescriptions(DbConnection& conn, const std::optional<std::string>& since, OutputFile& out);
Result<EntityOutcome> extract_lab_results(DbConnection& conn, const std::optional<std::string>& since, OutputFile& out);
Result<EntityOutcome> extract_treatment_cards(DbConnection& conn, OutputFile& out);

extern const std::string_view EXAMS_SQL;
Result<MappedRow> map_exam(const DbRow& row);

extern const std::string_view VACCINATIONS_SQL;
Result<MappedRow> map_vaccination(const DbRow& row);

extern const std::string_view HOSPITALIZATIONS_SQL;
Result<MappedRow> map_hospitalization(const DbRow& row);

extern const std::string_view OBSERVATIONS_SQL;
Result<MappedRow> map_observation(const DbRow& row);

extern const std::string_view EPICRISES_SQL;
Result<MappedRow> map_epicrisis(const DbRow& row);

}  // namespace orlenta
