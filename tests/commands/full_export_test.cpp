#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "commands/extraction.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"

using namespace orlenta;

namespace {

std::vector<std::string> golden_lines(std::string_view stem) {
    std::vector<std::string> out;
    std::istringstream in(test::golden(std::string(stem) + ".ndjson"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

ExtractConfig whole_export(const std::filesystem::path& dir) {
    ExtractConfig cfg = test::export_config(dir, {});
    cfg.entities.flags.fill(true);
    cfg.include_photos = true;
    cfg.include_attachments = true;
    return cfg;
}

}  // namespace

// Every entity of the fixture database, exported in full and then incrementally from the
// marks of the full run.
TEST(FullExport, EveryEntityFullThenIncremental) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    const auto full_dir = tmp.path / "full", inc_dir = tmp.path / "incremental";

    test::FakeApp app;
    ExtractConfig cfg = whole_export(full_dir);
    auto full = run_extraction_job(app, cfg);
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(full->ok) << testing::PrintToString(full->errors);
    ASSERT_EQ(full->counts.size(), ENTITY_COUNT);
    EXPECT_EQ(full->high_water_marks.size(), ENTITY_COUNT - 1);  // all but lookups

    std::ifstream mf(full_dir / "manifest.json");
    const auto manifest = nlohmann::json::parse(mf);
    for (std::string_view stem : ENTITY_KEYS) {
        const std::string s(stem);
        const auto lines = test::file_lines(full_dir / (s + ".ndjson"));
        EXPECT_EQ(lines.size(), full->counts.at(s)) << s;
        EXPECT_GT(lines.size(), 0u) << s;
        EXPECT_EQ(manifest["counts"][s], full->counts.at(s)) << s;
        if (s != "lookups") {
            const auto& mark = full->high_water_marks.at(s);
            EXPECT_EQ(manifest["high_water_marks"][s], mark ? nlohmann::json(*mark) : nlohmann::json(nullptr)) << s;
        }
        // At least one golden line of the entity stands in its file, byte for byte.
        const std::set<std::string> have(lines.begin(), lines.end());
        bool found = false;
        for (const auto& g : golden_lines(stem)) found = found || have.contains(g);
        EXPECT_TRUE(found) << "no golden line of " << s << " in the export";
    }

    // The incremental run takes the full run's marks back.
    ExtractConfig inc = cfg;
    inc.output_dir = inc_dir.string();
    inc.mode = "incremental";
    inc.high_water.emplace();
    for (const auto& [stem, mark] : full->high_water_marks)
        if (mark) (*inc.high_water)[stem] = *mark;
    auto again = run_extraction_job(app, inc);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->ok) << testing::PrintToString(again->errors);
    for (std::string_view stem : ENTITY_KEYS) {
        const std::string s(stem);
        const auto full_lines = test::file_lines(full_dir / (s + ".ndjson"));
        const auto lines = test::file_lines(inc_dir / (s + ".ndjson"));
        EXPECT_EQ(lines.size(), again->counts.at(s)) << s;
        const bool filtered = inc.high_water->contains(s);
        if (!filtered) {
            EXPECT_EQ(lines.size(), full_lines.size()) << s << " is read whole";
            continue;
        }
        EXPECT_LT(lines.size(), full_lines.size()) << s;
        // Only rows changed in or after the mark's second come again (marks carry no fraction).
        std::string mark = inc.high_water->at(s);
        mark[10] = 'T';
        for (const auto& line : lines) {
            const auto j = nlohmann::json::parse(line);
            ASSERT_TRUE(j.contains("source_changed_at")) << s << ": " << line;
            EXPECT_GE(j["source_changed_at"].get<std::string>(), mark) << s;
        }
    }
}

// The whole package of the fixture database, every entity file and copied file byte for byte as
// stored (the manifest, which carries the time, aside). Rows come in the database's own order,
// which the fixture keeps from one run to the next.
TEST(FullExport, ThePackageOfTheFixtureIsAsStoredByteForByte) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    test::FakeApp app;
    ExtractConfig cfg = whole_export(tmp.path);
    auto r = run_extraction_job(app, cfg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ok) << testing::PrintToString(r->errors);

    const std::filesystem::path stored = std::filesystem::path(ORLENTA_TEST_SOURCE_DIR) / "golden" / "package";
    auto files = [](const std::filesystem::path& dir) {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (!e.is_directory()) names.insert(std::filesystem::relative(e.path(), dir).string());
        names.erase("manifest.json");
        return names;
    };
    const auto names = files(stored);
    ASSERT_EQ(files(tmp.path), names);
    for (const auto& name : names)
        EXPECT_TRUE(test::file_content(tmp.path / name) == test::file_content(stored / name)) << name << " differs";
}
