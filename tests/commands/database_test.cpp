/*
 * Checks how the clinic database is found and reached: the path is read from a settings file, the
 * file it names is looked for, and client libraries are tried in turn until one loads. The tests
 * point environment variables at a temporary folder and write the settings file there, with an
 * EnvGuard declared before the first change. Tests that connect use the server and databases given
 * by test_db().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/database.h"
#include "commands/settings_file.h"
#include "support/env_guard.h"
#include "support/fake_app.h"
#include "support/firebird_env.h"

using namespace orlenta;
using orlenta::test::EnvGuard;

namespace {

// A local application-data folder whose clinic settings file holds `content`.
void write_settings(const std::filesystem::path& base, const std::string& content) {
    // base stands where LOCALAPPDATA or XDG_DATA_HOME points; the path below it is the same for
    // both. A second call replaces the earlier content.
    const auto dir = base / "Zandor" / "Quorvel" / "Std";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "sanvira.ini", std::ios::binary) << content;
}

}  // namespace

// The first line with a non-empty value wins, after white space around the line is trimmed. The
// key must match in case and be followed directly by the equals sign; a byte order mark in front
// hides it, and quotes stay part of the value. Bytes that are not UTF-8 each become U+FFFD, so B3
// F3 gives two. The d after F3 is written as an escape because a plain d would be read as another
// hex digit.
TEST(SettingsFile, LastDataFileLines) {
    struct Case {
        std::string text;
        std::optional<std::string> path;
    } cases[] = {
        {"[Main]\n  \tLastDataFile=C:\\Dane\\Data.gdb  \n", "C:\\Dane\\Data.gdb"},
        {"LastDataFile=\nLastDataFile=   \nLastDataFile=/b.fdb\n", "/b.fdb"},
        {"LastDataFile=/first.fdb\r\nLastDataFile=/second.fdb\r\n", "/first.fdb"},
        {"lastdatafile=/x.fdb\nLastDataFile =/y.fdb\n", std::nullopt},
        {"LastDataFile=/dane/Gabinet \xB3\xF3\x64\x7A.fdb\n", "/dane/Gabinet \xEF\xBF\xBD\xEF\xBF\xBD" "dz.fdb"},
        {"\xEF\xBB\xBFLastDataFile=/bom.fdb\nOther=1", std::nullopt},
        {"LastDataFile=\"/q.fdb\"", "\"/q.fdb\""},
        {std::string("L\0a\0s\0t\0", 8), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(last_data_file_in(c.text), c.path) << c.text;
}

TEST(SettingsFile, FoundUnderTheLocalApplicationDataFolder) {
    EnvGuard env;
    test::TempDir tmp;
    env.set("LOCALAPPDATA", tmp.path.string());
    EXPECT_EQ(find_last_data_file(), std::nullopt);
    write_settings(tmp.path, "LastDataFile=/srv/clinic.fdb\n");
    EXPECT_EQ(find_last_data_file(), "/srv/clinic.fdb");
    // Without LOCALAPPDATA this platform's own folder is used.
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_DATA_HOME", (tmp.path / "xdg").string());
    // The settings file under the first folder still exists, so finding /xdg.fdb shows that the
    // unset variable is no longer followed.
    write_settings(tmp.path / "xdg", "LastDataFile=/xdg.fdb\n");
    EXPECT_EQ(find_last_data_file(), "/xdg.fdb");
}

TEST(InstallationCheck, PresentOnlyForAnExistingFile) {
    EnvGuard env;
    test::TempDir tmp;
    env.set("LOCALAPPDATA", tmp.path.string());
    EXPECT_EQ(installation_check().dump(), R"({"present":false,"db_path":null,"from_config":false,"supported":true})");

    const auto db = tmp.path / "Data.gdb";
    std::ofstream(db) << "x";
    write_settings(tmp.path, "LastDataFile=" + db.string() + "\n");
    EXPECT_EQ(installation_check().dump(),
              R"({"present":true,"db_path":")" + db.string() + R"(","from_config":true,"supported":true})");

    // from_config says only that the settings file named a path. The file is missing, so present
    // is false and the path is not passed on.
    write_settings(tmp.path, "LastDataFile=" + (tmp.path / "missing.gdb").string() + "\n");
    EXPECT_EQ(installation_check().dump(), R"({"present":false,"db_path":null,"from_config":true,"supported":true})");

    // A folder at the named path does not count as a database, even though the path exists.
    std::filesystem::create_directories(tmp.path / "folder.gdb");
    write_settings(tmp.path, "LastDataFile=" + (tmp.path / "folder.gdb").string() + "\n");
    EXPECT_FALSE(installation_check()["present"].get<bool>());
}

TEST(DatabaseCommands, ConnectionTestAndCounts) {
    REQUIRE_TEST_DB();
    const auto& db = test::test_db();
    EXPECT_EQ(test_connection(db.fixture_conn()).value(), "Polaczono. Zestaw znakow bazy: WIN1250");
    ConnConfig wrong = db.fixture_conn();
    wrong.pass = "nope";
    // Only the start is compared, as the rest of the text comes from the database client.
    EXPECT_EQ(test_connection(wrong).error().rfind("Polaczenie nieudane: sql error -902: ", 0), 0u);
    EXPECT_EQ(count_entities(wrong).error().rfind("Polaczenie nieudane: sql error -902: ", 0), 0u);

    auto counts = count_entities(db.fixture_conn());
    ASSERT_TRUE(counts) << counts.error();
    std::vector<std::string> keys;
    for (auto& [k, v] : counts->items()) {
        keys.push_back(k);
        EXPECT_GT(v.get<std::int64_t>(), 0) << k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"customers", "animals", "visits", "price_items"}));

    // The third table is missing: its error alone, no partial counts.
    auto partial = count_entities(db.conn(db.partial));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().rfind("sql error -204: ", 0), 0u) << partial.error();
    EXPECT_NE(partial.error().find("WIZYTY"), std::string::npos);
}

TEST(Autodetect, CandidatesAndLoadFailureMarkers) {
    test::TempDir tmp;
    std::ofstream(tmp.path / "a.so") << "x";
    std::filesystem::create_directories(tmp.path / "dir.so");
    const std::string a = (tmp.path / "a.so").string();
    // Full paths are kept only when they name an existing file, so the missing one and the folder
    // drop out. The bare name is kept unchecked, because the system loader searches for it.
    // Repeats go, and the first place is kept.
    EXPECT_EQ(usable_candidates({a, (tmp.path / "missing.so").string(), (tmp.path / "dir.so").string(), a,
                                 "libfbclient.so.2", "libfbclient.so.2"}),
              (std::vector<std::string>{a, "libfbclient.so.2"}));
    const auto all = client_candidates();
    EXPECT_EQ(all.back(), "libfbclient.so.2");
    for (const auto& c : all) EXPECT_TRUE(c.front() == '/' || c == "libfbclient.so.2") << c;

    // The match ignores case and looks anywhere in the text: NOT FOUND counts, and so does
    // unloaded, through the load inside it.
    for (const char* text : {"error: cannot load the library: x", "LoadLibraryExW failed", "Nie moge", "file NOT FOUND",
                             "nie znaleziono", "unloaded"})
        EXPECT_TRUE(is_load_failure(text)) << text;
    for (const char* text : {"sql error -902: Your user name and password are not defined", "error: x"})
        EXPECT_FALSE(is_load_failure(text)) << text;
}

TEST(Autodetect, FindsTheDatabaseWithTheFirstWorkingLibrary) {
    REQUIRE_TEST_DB();
    const auto& db = test::test_db();
    EnvGuard env;
    test::TempDir tmp;
    env.set("LOCALAPPDATA", tmp.path.string());
    env.set("USERPROFILE", (tmp.path / "me").string());
    write_settings(tmp.path, "LastDataFile=" + db.fixture + "\n");
    std::ofstream(tmp.path / "libbroken.so") << "not a library";
    const std::string broken = (tmp.path / "libbroken.so").string();
    const AttemptSettings at{"localhost", db.port, "SYSDBA", db.password};

    // The first library fails to load and the second connects, so the search ends there and the
    // third never appears in tried.
    auto ok = detect_database_with(at, {broken, "/usr/lib/x86_64-linux-gnu/libfbclient.so.2", "libfbclient.so.2"});
    EXPECT_TRUE(ok.connected);
    EXPECT_EQ(ok.fbclient, "/usr/lib/x86_64-linux-gnu/libfbclient.so.2");
    EXPECT_EQ(ok.charset, "WIN1250");
    EXPECT_EQ(ok.db_path, db.fixture);
    EXPECT_EQ(ok.output_dir, (tmp.path / "me" / "Desktop" / "migracja-tessavo").string());
    EXPECT_EQ(ok.tried, (std::vector<std::string>{broken, "/usr/lib/x86_64-linux-gnu/libfbclient.so.2"}));
    EXPECT_EQ(ok.message, "Połączono automatycznie. Baza: " + db.fixture + ". Zestaw znaków: WIN1250.");
    auto j = ok.to_json();
    EXPECT_EQ(j.begin().key(), "fbclient");
    EXPECT_EQ(j.size(), 7u);

    // A refused login stops the search at the library that loaded.
    AttemptSettings wrong = at;
    wrong.pass = "nope";
    // Another library would not help against a wrong password, so this error ends the search,
    // while a load failure moves on to the next candidate.
    auto refused = detect_database_with(wrong, {broken, "/usr/lib/x86_64-linux-gnu/libfbclient.so.2", "libfbclient.so.2"});
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.fbclient, "/usr/lib/x86_64-linux-gnu/libfbclient.so.2");
    EXPECT_EQ(refused.tried.size(), 2u);
    EXPECT_EQ(refused.message.rfind("Znaleziono bibliotekę, ale połączenie nieudane: sql error -902: ", 0), 0u);
    EXPECT_FALSE(refused.charset.has_value());

    // No library loads: the last load error is named.
    auto none = detect_database_with(at, {broken});
    EXPECT_FALSE(none.connected);
    EXPECT_FALSE(none.fbclient.has_value());
    EXPECT_EQ(none.message.rfind("Nie znaleziono działającej biblioteki fbclient (64-bit). Ostatni błąd: error: cannot load the library: ", 0), 0u);
    EXPECT_EQ(none.to_json()["fbclient"], nullptr);
}

TEST(Autodetect, DefaultsWithoutSettingsOrProfile) {
    EnvGuard env;
    test::TempDir tmp;
    env.set("LOCALAPPDATA", tmp.path.string());
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", std::nullopt);
    // With no candidates nothing is tried, so the port is never used. The database path and output
    // folder are still filled in from defaults.
    auto r = detect_database_with(AttemptSettings{"localhost", 1, "SYSDBA", "x"}, {});
    EXPECT_EQ(r.db_path, "/opt/Zandor/Tessavo/Data/Data.gdb");
    EXPECT_EQ(r.output_dir, "/opt/Zandor/migracja-tessavo");
    EXPECT_TRUE(r.tried.empty());
}
