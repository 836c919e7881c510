/*
 * Checks how the saved connector settings survive the trip between text, file and Stored. Text is
 * read strictly by stored_from_text, while save_stored and load_stored do the same trip through
 * connector.json in the app's config folder. The expected bytes are spelled out in full, so a
 * change in key order, indentation or null handling shows up here. The last tests cover what the
 * file system adds: a link in the file's place, an oversized file and several threads changing the
 * settings at once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/stored.h"
#include "support/fake_app.h"

using namespace orlenta;
using orlenta::test::FakeApp;
using orlenta::test::TempDir;
using orlenta::test::file_content;

TEST(StoredFile, ReadsWhatItCanAndRefusesTheWholeFileOtherwise) {
    const std::string identity =
        R"({"connectorId":"c","organizationId":"o","organizationName":"Azor","locationId":null,"name":"PC","kind":"desktop","scopes":["fiscal"]})";
    // Unknown keys such as "later" and trailing whitespace are accepted, and a null locationId is
    // read as an empty string.
    auto full = stored_from_text(R"({"api_url":"https://a","connector_id":"c-1","identity":)" + identity +
                                 R"(,"later":{"x":1}} )" "\n");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full->connector_id, "c-1");
    EXPECT_EQ(full->identity->organizationName, "Azor");
    EXPECT_EQ(full->identity->locationId, "");
    EXPECT_FALSE(full->update_channel.has_value());

    // A repeated key, a wrong type, text after the closing brace or a root that is not an object
    // each refuse the whole file, so no half-read settings come back.
    EXPECT_FALSE(stored_from_text(R"({"connector_id":"a","connector_id":"b"})"));
    EXPECT_FALSE(stored_from_text(R"({"connector_id":5})"));
    EXPECT_FALSE(stored_from_text(R"({"connector_id":"a"} x)"));
    EXPECT_FALSE(stored_from_text(R"([])"));
    // locationId and locationName are missing here too, yet the error names scopes: those two are
    // optional, scopes is not.
    auto no_scopes = stored_from_text(R"({"identity":{"connectorId":"c","organizationId":"o","organizationName":"n","name":"x","kind":"k"}})");
    ASSERT_FALSE(no_scopes);
    EXPECT_EQ(no_scopes.error(), "missing field `scopes`");
    EXPECT_FALSE(stored_from_text(R"({"update_channel":null})")->update_channel.has_value());
}

// Written by hand or by an earlier version, the address's scheme may be in capitals: it is read in
// lower case, as the push channel and every comparison read it; the rest stays as written.
TEST(StoredFile, TheAddressIsReadWithItsSchemeInLowerCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HtTpS://Api.Example/Base/HTTP://x", "https://Api.Example/Base/HTTP://x"},
        {"https://a", "https://a"},
        {"NO-SCHEME", "NO-SCHEME"},
    };
    for (const auto& [on_file, read] : cases) {
        auto s = stored_from_text(nlohmann::json({{"api_url", on_file}}).dump());
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->api_url, read);
    }
}

TEST(StoredFile, ADeeplyNestedFileIsRefusedWithoutHarm) {
    // A file nested a million levels deep used to take the program down at every start.
    const std::string deep = R"({"identity":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    // The brackets balance, so it is the depth that gets this text refused, not its syntax.
    auto r = stored_from_text(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded: more than 512 levels of nesting");
}

namespace {

// Chosen to exercise the writer: quotes that need escaping, a letter outside ASCII that is written
// as is, and an empty locationId that becomes null.
Identity sample_identity() {
    return Identity{"c-1", "o-1", "Klinika \"Azor\"", "", "Filia ł", "Recepcja", "desktop", {"fiscal", "import"}};
}

}  // namespace

TEST(StoredFile, WritesTheFileFormExactly) {
    TempDir dir;
    FakeApp app;
    // The cfg folder does not exist yet, so saving has to create it.
    app.config_dir = dir.path / "cfg";
    ASSERT_TRUE(save_stored(app, Stored{}));
    // Four keys are written as null when unset, but update_channel is left out altogether.
    EXPECT_EQ(file_content(app.config_dir / "connector.json"),
              "{\n  \"api_url\": null,\n  \"connector_id\": null,\n  \"public_key\": null,\n  \"identity\": null\n}");

    Stored s;
    s.api_url = "https://x/";
    s.connector_id = "c-1";
    s.public_key = "pk";
    s.identity = sample_identity();
    s.update_channel = "dev";
    ASSERT_TRUE(save_stored(app, s));
    EXPECT_EQ(file_content(app.config_dir / "connector.json"),
              "{\n  \"api_url\": \"https://x/\",\n  \"connector_id\": \"c-1\",\n  \"public_key\": \"pk\",\n"
              "  \"identity\": {\n    \"connectorId\": \"c-1\",\n    \"organizationId\": \"o-1\",\n"
              "    \"organizationName\": \"Klinika \\\"Azor\\\"\",\n    \"locationId\": null,\n"
              "    \"locationName\": \"Filia ł\",\n    \"name\": \"Recepcja\",\n    \"kind\": \"desktop\",\n"
              "    \"scopes\": [\n      \"fiscal\",\n      \"import\"\n    ]\n  },\n  \"update_channel\": \"dev\"\n}");
    // The null locationId comes back as an empty string and is written as null again, so both
    // texts match.
    const Stored back = load_stored(app);
    EXPECT_EQ(stored_to_text(back), stored_to_text(s));
    EXPECT_EQ(serialize_identity(sample_identity()),
              R"({"connectorId":"c-1","organizationId":"o-1","organizationName":"Klinika \"Azor\"","locationId":null,)"
              R"("locationName":"Filia ł","name":"Recepcja","kind":"desktop","scopes":["fiscal","import"]})");
    s.identity->scopes.clear();
    EXPECT_NE(stored_to_text(s).find("\"scopes\": []"), std::string::npos);
    // Empty strings are written just like unset fields.
    EXPECT_EQ(stored_to_text(Stored{"", "", "", std::nullopt, ""}), stored_to_text(Stored{}));

    FakeApp no_folder;
    EXPECT_EQ(save_stored(no_folder, s).error(), "Nie znam katalogu konfiguracji: no folder");
}

TEST(StoredFile, ReplacesAPlantedLinkAndRefusesAGiantFile) {
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    const auto target = dir.path / "victim";
    std::ofstream(target) << "keep";
    // Saving must replace the link itself; writing through it would overwrite "keep" in the victim
    // file.
    std::filesystem::create_symlink(target, dir.path / "connector.json");
    Stored s;
    s.connector_id = "c-9";
    ASSERT_TRUE(save_stored(app, s));
    EXPECT_EQ(file_content(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path / "connector.json"));
    EXPECT_EQ(load_stored(app).connector_id, "c-9");

    // The text is valid JSON with just over 2 MiB of padding, so size is the reason for refusal,
    // and load_stored then returns settings without a connector_id.
    std::ofstream(dir.path / "connector.json", std::ios::trunc)
        << R"({"connector_id":"c-9","pad":")" << std::string(2 << 20, 'x') << "\"}";
    EXPECT_FALSE(load_stored(app).connector_id);

    // Only the file itself is ever in the folder: no temporary file stays behind.
    std::size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path)) entries += e.path().filename() != "victim";
    EXPECT_EQ(entries, 1u);
}

TEST(StoredFile, ConcurrentWritersNeverUndoEachOther) {
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    Stored s;
    s.identity = sample_identity();
    // Starting from no scopes makes the final count equal the number of changes that survived.
    s.identity->scopes.clear();
    ASSERT_TRUE(save_stored(app, s));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(change_stored(app, [&](Stored& st) {
                    st.identity->scopes.push_back(std::to_string(t) + "-" + std::to_string(i));
                }));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(load_stored(app).identity->scopes.size(), 100u);
}
