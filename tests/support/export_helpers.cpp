/*
 * Builds export requests over the fixture database, runs them through run_extraction_job with a
 * FakeApp, and reads the resulting .ndjson files back as lines that can be searched by source id
 * or compared with golden files. ScratchDb writes each SQL script into its work folder and hands
 * it to isql-fb through the shell, where the exit status decides success. It needs
 * ORLENTA_TEST_FB_DATA from its constructor on and ORLENTA_TEST_FB_ROOT for each script.
 */
#include "support/export_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

namespace orlenta::test {

ExtractConfig export_config(const std::filesystem::path& dir, std::initializer_list<std::string_view> stems, std::string mode) {
    ExtractConfig cfg;
    cfg.conn = test_db().fixture_conn();
    cfg.output_dir = dir.string();
    cfg.mode = std::move(mode);
    // A stem that equals no entity key sets no flag and raises no error.
    for (std::size_t i = 0; i < ENTITY_COUNT; ++i)
        for (auto s : stems)
            if (ENTITY_KEYS[i] == s) cfg.entities.flags[i] = true;
    return cfg;
}

std::vector<std::string> file_lines(const std::filesystem::path& file) {
    const std::string text = file_content(file);
    std::vector<std::string> lines;
    if (!text.empty() && text.back() != '\n') ADD_FAILURE() << file << " does not end with a line feed";
    std::size_t start = 0;
    // "a\nb\n" gives "a" and "b": after the last line feed start equals the size, so no empty line
    // is added. A last line without its feed is still returned, next to the failure recorded
    // above.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> line_with_source_id(const std::vector<std::string>& lines, const std::string& id) {
    // A plain text search: dump() adds the quotes and escapes, and the closing quote keeps id 1
    // from matching 12. It relies on compact JSON and on another field following source_id.
    const std::string needle = "\"source_id\":" + nlohmann::json(id).dump() + ",";
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return l;
    return std::nullopt;
}

std::vector<std::string> lines_with_source_id(const std::vector<std::string>& lines, const std::string& id) {
    std::vector<std::string> out;
    // Parsing looks at the top-level field alone, wherever it stands in the line; a line that is
    // not JSON throws.
    for (const auto& l : lines)
        if (nlohmann::json::parse(l)["source_id"] == id) out.push_back(l);
    return out;
}

std::vector<std::string> source_ids(const std::vector<std::string>& lines) {
    std::vector<std::string> ids;
    for (const auto& l : lines) ids.push_back(nlohmann::json::parse(l)["source_id"].get<std::string>());
    return ids;
}

std::vector<std::string> sorted_source_ids(const std::vector<std::string>& lines) {
    std::vector<std::string> ids = source_ids(lines);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> item_names(const nlohmann::json& record) {
    std::vector<std::string> names;
    for (const auto& item : record["data"]["items"]) names.push_back(item["item_name"].get<std::string>());
    return names;
}

std::vector<std::string> item_names(const std::string& line) { return item_names(nlohmann::json::parse(line)); }

std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(ORLENTA_TEST_SOURCE_DIR) / "golden" / name, std::ios::binary);
    if (!in) ADD_FAILURE() << "no golden file " << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // The lines from file_lines() carry no feed either, so the two compare equal.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

EntityExport export_entity(const std::filesystem::path& dir, std::string_view stem, bool include_photos) {
    FakeApp app;
    ExtractConfig cfg = export_config(dir, {stem});
    cfg.include_photos = include_photos;
    EntityExport e{run_extraction_job(app, cfg), {}};
    // A failed run, or one that wrote no file, leaves the lines empty; the report tells the two
    // apart.
    if (e.report && std::filesystem::exists(dir / (std::string(stem) + ".ndjson")))
        e.lines = file_lines(dir / (std::string(stem) + ".ndjson"));
    return e;
}

Result<ExtractReport> export_since(const std::filesystem::path& dir, std::string_view stem, const std::string& since,
                                   std::string mode) {
    FakeApp app;
    ExtractConfig cfg = export_config(dir, {stem}, std::move(mode));
    cfg.high_water = std::map<std::string, std::string>{{std::string(stem), since}};
    return run_extraction_job(app, cfg);
}

void expect_golden_line(const std::vector<std::string>& lines, const std::string& source_id, std::string_view stem) {
    const auto line = line_with_source_id(lines, source_id);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, golden(std::string(stem) + ".ndjson"));
}

std::string os_error_text(int err) {
    return std::error_code(err, std::system_category()).message() + " (os error " + std::to_string(err) + ")";
}

ScratchDb::ScratchDb(const std::filesystem::path& work_dir, const std::string& name) : work(work_dir) {
    // The process id keeps test binaries that run at the same time apart on the one server.
    path = std::string(std::getenv("ORLENTA_TEST_FB_DATA")) + "/" + name + "-" + std::to_string(::getpid()) + ".fdb";
}

ScratchDb::~ScratchDb() {
    std::error_code ec;
    // The error_code form does not throw when the file was never created or cannot be removed,
    // which matters in a destructor.
    std::filesystem::remove(path, ec);
}

bool ScratchDb::create(const std::string& sql) { return run_script(sql, true); }

// The change runs only when the copy succeeded.
bool ScratchDb::create_from_fixture(const std::string& change) { return copy_fixture(path) && run(change); }

bool ScratchDb::run(const std::string& sql) { return run_script(sql, false); }

bool ScratchDb::run_script(const std::string& sql, bool create_first) {
    const auto& db = test_db();
    const std::string target = "localhost/" + std::to_string(db.port) + ":" + path;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // isql opens the script.
    std::ofstream(work / "script.sql", std::ios::binary)
        << (create_first ? "CREATE DATABASE '" + target + "' USER 'SYSDBA' PASSWORD '" + db.password +
                               "' DEFAULT CHARACTER SET WIN1250;\n"
                         : "")
        << sql << "\nCOMMIT;\n";
    // With -b isql stops at the first error and exits with a failure status. When creating, the
    // script's own CREATE DATABASE names the database, so none is given on the command line.
    const std::string cmd = "FIREBIRD='" + std::string(std::getenv("ORLENTA_TEST_FB_ROOT")) +
                            "' isql-fb -q -b -ch UTF8 -user SYSDBA -password '" + db.password + "' " +
                            (create_first ? "" : "'" + target + "' ") + "-i '" + (work / "script.sql").string() +
                            "' >'" + (work / "isql.log").string() + "' 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string ScratchDb::log() const { return file_content(work / "isql.log"); }

}  // namespace orlenta::test
