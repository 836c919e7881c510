#pragma once
// Running exports against the fixture database in tests, and reading what they wrote.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/extraction.h"
#include "support/fake_app.h"
#include "support/firebird_env.h"

namespace orlenta::test {

// An export request over the fixture database with only the named entities selected.
ExtractConfig export_config(const std::filesystem::path& dir, std::initializer_list<std::string_view> stems,
                            std::string mode = "full");

// The lines of a file, without their line feeds; the file must end with a line feed.
std::vector<std::string> file_lines(const std::filesystem::path& file);

// The line whose "source_id" is the given text.
std::optional<std::string> line_with_source_id(const std::vector<std::string>& lines, const std::string& id);

// Every line whose "source_id" is the given text: ids need not be unique.
std::vector<std::string> lines_with_source_id(const std::vector<std::string>& lines, const std::string& id);

// The "source_id" of each line, in the order of the lines; sorted, for where the database chooses the
// order of the rows.
std::vector<std::string> source_ids(const std::vector<std::string>& lines);
std::vector<std::string> sorted_source_ids(const std::vector<std::string>& lines);

// The item names of a master record's items, in their order.
std::vector<std::string> item_names(const nlohmann::json& record);
std::vector<std::string> item_names(const std::string& line);

// The content of tests/golden/<name>, with one final line feed removed.
std::string golden(const std::string& name);

// Runs one export and gives its lines for one entity file.
struct EntityExport {
    Result<ExtractReport> report;
    std::vector<std::string> lines;
};
EntityExport export_entity(const std::filesystem::path& dir, std::string_view stem, bool include_photos = false);

// Runs an export of one entity with a mark for it (in a full run the mark is given but unused).
Result<ExtractReport> export_since(const std::filesystem::path& dir, std::string_view stem, const std::string& since,
                                   std::string mode = "incremental");

// The line of the source id is tests/golden/<stem>.ndjson. A missing line is a fatal failure:
// where the test goes on, call it under ASSERT_NO_FATAL_FAILURE.
void expect_golden_line(const std::vector<std::string>& lines, const std::string& source_id, std::string_view stem);

// The system's text for an error number, as the export words a failed file operation.
std::string os_error_text(int err);

// A database of its own on the test server, for rows or tables the shared fixture cannot hold;
// the file is removed with the object. Its scripts run through isql as the fixture's do, and
// isql's output of the last one is kept for log().
struct ScratchDb {
    std::string path;
    std::filesystem::path work;  // where the script and isql's output are written

    ScratchDb(const std::filesystem::path& work_dir, const std::string& name);
    ~ScratchDb();
    ScratchDb(const ScratchDb&) = delete;
    ScratchDb& operator=(const ScratchDb&) = delete;

    // Creates the database and runs the SQL in it.
    bool create(const std::string& sql);
    // Makes the database a copy of the fixture, then runs the change in it.
    bool create_from_fixture(const std::string& change);
    // Runs SQL in the database made by create.
    bool run(const std::string& sql);
    std::string log() const;

private:
    bool run_script(const std::string& sql, bool create_first);
};

}  // namespace orlenta::test
