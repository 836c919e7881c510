#include "support/export_helpers.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orlenta::test {

ExtractConfig export_config(const std::filesystem::path& dir, std::initializer_list<std::string_view> stems, std::string mode) {
    ExtractConfig cfg;
    cfg.conn = test_db().fixture_conn();
    cfg.output_dir = dir.string();
    cfg.mode = std::move(mode);
    for (std::size_t i = 0; i < ENTITY_COUNT; ++i)
        for (auto s : stems)
            if (ENTITY_KEYS[i] == s) cfg.entities.flags[i] = true;
    return cfg;
}

std::vector<std::string> file_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<std::string> lines;
    if (!text.empty() && text.back() != '\n') ADD_FAILURE() << file << " does not end with a line feed";
    std::size_t start = 0;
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
    const std::string needle = "\"source_id\":" + nlohmann::json(id).dump() + ",";
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return l;
    return std::nullopt;
}

std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(ORLENTA_TEST_SOURCE_DIR) / "golden" / name, std::ios::binary);
    if (!in) ADD_FAILURE() << "no golden file " << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

EntityExport export_entity(const std::filesystem::path& dir, std::string_view stem, bool include_photos) {
    FakeApp app;
    ExtractConfig cfg = export_config(dir, {stem});
    cfg.include_photos = include_photos;
    EntityExport e{run_extraction_job(app, cfg), {}};
    if (e.report && std::filesystem::exists(dir / (std::string(stem) + ".ndjson")))
        e.lines = file_lines(dir / (std::string(stem) + ".ndjson"));
    return e;
}

}  // namespace orlenta::test
