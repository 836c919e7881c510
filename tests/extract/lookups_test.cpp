/*
 * Runs extract_lookups against three databases and checks the lookups.ndjson it leaves. The
 * fixture database goes through test::export_entity, and its lines are compared with the tables'
 * row counts and with golden lines. The partial database and a scratch database go through
 * run_step, which calls the step directly, so its error text and the file left after a failure can
 * both be examined. TABLES holds the expected table order and the lookup_type of each table, from
 * which the expected sequence of types is built.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "extract/mappers.h"
#include "support/export_helpers.h"

using namespace orlenta;

namespace {

// The tables in the order the step reads them, with the type their lines carry.
const std::vector<std::pair<std::string, std::string>> TABLES = {
    {"GATUNKI", "species"},    {"RASY", "breed"},         {"MASCI", "color"},  {"VATCODE", "vat_code"},
    {"WIZTYPE", "visit_type"}, {"CENNIKGR", "price_group"}, {"DOCTORS", "doctor"},
};

// The line of one lookup row: types share ids, so the type is part of the search.
std::optional<std::string> lookup_line(const std::vector<std::string>& lines, const std::string& type,
                                       const std::string& id) {
    // The dump ends in a closing brace, which is cut off so that the data key can follow. Type
    // species with id 1 gives {"entity":"lookup","lookup_type":"species","source_id":"1","data":
    // as the prefix. The closing quote after the id keeps 1 from matching a line with id 10.
    const std::string head = nlohmann::ordered_json{{"entity", "lookup"}, {"lookup_type", type}, {"source_id", id}}.dump();
    const std::string prefix = head.substr(0, head.size() - 1) + ",\"data\":";
    for (const auto& l : lines)
        if (l.starts_with(prefix)) return l;
    return std::nullopt;
}

// A newline at the end of the text adds no empty entry, but a blank line inside it does, and the
// golden loop below would then throw when parsing it.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Reports trouble with ADD_FAILURE and returns 0, because the ASSERT macros need a function that
// returns void. The table name becomes part of the SQL as it stands.
std::uint64_t row_count(DbConnection& conn, const std::string& table) {
    auto cur = conn.query("SELECT COUNT(*) FROM " + table);
    if (!cur) {
        ADD_FAILURE() << cur.error().text();
        return 0;
    }
    auto row = cur->next();
    // Two different misses: the outer result is a failed fetch, the inner one the end of the rows.
    if (!row || !*row) {
        ADD_FAILURE() << "no count for " << table;
        return 0;
    }
    return static_cast<std::uint64_t>((*row)->i64(0).value_or(0));
}

// Runs the step into lookups.ndjson of the folder and closes the file as the export does.
Result<std::uint64_t> run_step(const ConnConfig& db, const std::filesystem::path& dir) {
    // The prefix keeps a failed connection apart from a failure of the step: a test that looks for
    // "sql error" at position 0 cannot pass because the database did not open.
    auto conn = open_connection(db);
    if (!conn) return fail("connection: " + conn.error().text());
    auto out = create_output_file(dir, "lookups.ndjson");
    if (!out) return fail(out.error());
    // The result is held, not returned at once, so the file and the connection are closed after a
    // failure too. Lines may still be in the file's buffer until the close, and the tests read the
    // file right after this returns.
    auto n = extract_lookups(*conn, **out);
    close_output_file(**out);
    conn->close();
    return n;
}

}  // namespace

TEST(LookupsExport, EveryTableInOrderWithGoldenLines) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto e = test::export_entity(dir.path, "lookups");
    ASSERT_TRUE(e.report) << e.report.error();
    ASSERT_TRUE(e.report->errors.empty()) << e.report->errors.front();
    EXPECT_EQ(e.report->counts.at("lookups"), e.lines.size());
    EXPECT_FALSE(e.report->high_water_marks.contains("lookups"));

    // One line per row, table after table, each with exactly its four keys in their order.
    auto conn = open_connection(test::test_db().fixture_conn());
    ASSERT_TRUE(conn) << conn.error().text();
    std::vector<std::string> expected_types, types;
    for (const auto& [table, type] : TABLES)
        expected_types.insert(expected_types.end(), row_count(*conn, table), type);
    // ordered_json keeps the keys as they stand in the line. Plain json would sort them and put
    // data first, hiding a wrong order.
    for (const auto& l : e.lines) {
        auto j = nlohmann::ordered_json::parse(l);
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"entity", "lookup_type", "source_id", "data"})) << l;
        types.push_back(j.value("lookup_type", ""));
    }
    // Comparing whole sequences catches a missing, extra or misplaced row at once: two species and
    // three breeds must give species, species, breed, breed, breed.
    EXPECT_EQ(types, expected_types);

    const auto golden = split_lines(test::golden("lookups.ndjson"));
    // An empty golden file would let the loop below pass without comparing anything.
    ASSERT_FALSE(golden.empty());
    for (const auto& want : golden) {
        // Parsed just to learn the type and id to search for; the comparison itself is on the
        // exact text. A row that is not found gives nullopt, which differs from the wanted line.
        auto j = nlohmann::json::parse(want);
        EXPECT_EQ(lookup_line(e.lines, j["lookup_type"], j["source_id"]), want);
    }
}

TEST(Lookups, MissingTableFailsTheStepAtOnce) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    auto n = run_step(test::test_db().conn(test::test_db().partial), dir.path);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().rfind("sql error -204: ", 0), 0u) << n.error();
    EXPECT_NE(n.error().find("GATUNKI"), std::string::npos) << n.error();
    // The output file is created before the first query, and GATUNKI is the first table, so the
    // file holds no line when the step fails.
    EXPECT_TRUE(test::file_lines(dir.path / "lookups.ndjson").empty());
}

TEST(Lookups, EmptyTablesAndANullKey) {
    REQUIRE_TEST_DB();
    test::TempDir dir;
    test::ScratchDb db(dir.path, "lookups");
    // The clinic's tables as far as the step reads them, with keys that may be NULL.
    ASSERT_TRUE(db.create("CREATE TABLE GATUNKI (GATUNEK_ID SMALLINT, OPIS VARCHAR(40), IS_BIG CHAR(1));\n"
                          "CREATE TABLE RASY (RASA_ID INTEGER, GATUNEK_ID SMALLINT, OPIS VARCHAR(60));\n"
                          "CREATE TABLE MASCI (MASC CHAR(10), GATUNEK SMALLINT);\n"
                          "CREATE TABLE VATCODE (VAT_CODE CHAR(2), VAT_VALUE DECIMAL(5,2));\n"
                          "CREATE TABLE WIZTYPE (WIZ_TYPE INTEGER, WIZ_NAME VARCHAR(60));\n"
                          "CREATE TABLE CENNIKGR (GROUP_ID CHAR(6), GRP_DESC VARCHAR(60), VAT_CODE CHAR(2));\n"
                          "CREATE TABLE DOCTORS (DOCTOR_ID INTEGER, FIRST_NAME VARCHAR(40), NAZWA VARCHAR(60),\n"
                          "  TITLE VARCHAR(30), ACTIVE CHAR(1), IS_DOCTOR CHAR(1), EMAIL VARCHAR(80), "
                          "PHONE VARCHAR(30));"))
        << db.log();
    const ConnConfig conn = test::test_db().conn(db.path);

    auto none = run_step(conn, dir.path);
    ASSERT_TRUE(none) << none.error();
    // Tables without rows are a success with count 0, and the file is still created.
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(std::filesystem::file_size(dir.path / "lookups.ndjson"), 0u);

    // The doctor without an id ends the step; what was written before it stays.
    ASSERT_TRUE(db.run("INSERT INTO GATUNKI VALUES (1, 'Pies', 'N');\n"
                       "INSERT INTO DOCTORS (DOCTOR_ID, NAZWA) VALUES (1, 'Nowak');\n"
                       "INSERT INTO DOCTORS (DOCTOR_ID, NAZWA) VALUES (NULL, 'Recepcja');\n"
                       "INSERT INTO DOCTORS (DOCTOR_ID, NAZWA) VALUES (3, 'Kowalska');"))
        << db.log();
    // Creates lookups.ndjson anew, so the lines checked below come from this run alone.
    auto failed = run_step(conn, dir.path);
    ASSERT_FALSE(failed);
    // The expected text is taken from the client layer by reading a NULL as an integer, so the
    // test does not carry its own copy of the message.
    DbRow null_row;
    null_row.values.emplace_back();
    EXPECT_EQ(failed.error(), null_row.i32(0).error().text());
    // Doctor 3 must be missing: the step does not skip the bad row and carry on. Columns left out
    // of the inserts are NULL and appear as null under their keys.
    const auto lines = test::file_lines(dir.path / "lookups.ndjson");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"entity":"lookup","lookup_type":"species","source_id":"1","data":{"is_big":false,"label":"Pies"}})",
                         R"({"entity":"lookup","lookup_type":"doctor","source_id":"1","data":{"active":null,"email":null,"first_name":null,"is_doctor":null,"last_name":"Nowak","phone":null,"title":null}})",
                     }));
}
