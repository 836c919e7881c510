#pragma once
// Running exports against the fixture database in tests, and reading what they wrote.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The content of tests/golden/<name>, with one final line feed removed.
std::string golden(const std::string& name);

// Runs one export and gives its lines for one entity file.
struct EntityExport {
    Result<ExtractReport> report;
    std::vector<std::string> lines;
};
EntityExport export_entity(const std::filesystem::path& dir, std::string_view stem, bool include_photos = false);

}  // namespace orlenta::test
