#include <gtest/gtest.h>

#include <dlfcn.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "extract/fbclient.h"
#include "extract/win1250.h"
#include "util/exit_signals.h"
#include "util/text.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/firebird_env.h"
#include "support/silent_server.h"

using namespace orlenta;

namespace {

DbConnection connect(const ConnConfig& c) {
    auto conn = open_connection(c);
    if (!conn) ADD_FAILURE() << conn.error().text();
    return std::move(*conn);
}

// All rows of a query; the first failure ends the test.
std::vector<DbRow> rows(DbConnection& c, std::string_view sql, std::vector<std::string> params = {}) {
    // ADD_FAILURE records the failure and lets the caller continue with the rows read so far,
    // possibly none. Check the size before indexing the result.
    std::vector<DbRow> out;
    auto cur = c.query(sql, params);
    if (!cur) {
        ADD_FAILURE() << cur.error().text();
        return out;
    }
    for (;;) {
        auto r = cur->next();
        if (!r) {
            ADD_FAILURE() << r.error().text();
            break;
        }
        // A successful result without a row marks the end of the data, as opposed to the error
        // handled above.
        if (!*r) break;
        out.push_back(**r);
    }
    return out;
}

// Reduces an attempt to one string, so success and each kind of failure can be checked with the
// same comparison.
std::string open_error(const ConnConfig& c) {
    auto conn = open_connection(c);
    return conn ? std::string("connected") : conn.error().text();
}

}  // namespace

TEST(Win1250, MatchesTheCodePageAndKeepsEveryByte) {
    EXPECT_EQ(win1250_to_utf8("\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF \x8C\x8F\xAF\xA3"), "ąćęłńóśźż ŚŹŻŁ");
    EXPECT_EQ(win1250_to_utf8("\x80\x84\x94"), "€„”");
    // Code page 1250 leaves 0x81 and 0x98 undefined. They decode to the code points with the same
    // numbers, U+0081 and U+0098, so no byte is lost.
    EXPECT_EQ(win1250_to_utf8("\x81\x98"), "\xC2\x81\xC2\x98");  // no character of their own
    // The way back can lose something: a character outside the code page becomes a question mark.
    EXPECT_EQ(utf8_to_win1250("Zażółć ✓"), "Za\xBF\xF3\xB3\xE6 ?");
    // Every byte that the code page defines decodes as the system's converter decodes it.
    iconv_t cd = iconv_open("UTF-8", "CP1250");
    // iconv_open reports failure as -1 cast to iconv_t, not as a null pointer.
    ASSERT_NE(cd, (iconv_t)-1);
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b), out[8];
        // iconv advances both pointers and lowers both counts, so they are set afresh for each
        // byte. Afterwards pout points just past the output, which makes (out, pout) exactly the
        // one decoded character.
        char *pin = &in, *pout = out;
        std::size_t nin = 1, nout = sizeof out;
        if (iconv(cd, &pin, &nin, &pout, &nout) == static_cast<std::size_t>(-1)) continue;  // undefined there
        EXPECT_EQ(win1250_to_utf8(std::string(1, in)), std::string(out, pout)) << b;
        EXPECT_EQ(utf8_to_win1250(std::string(out, pout)), std::string(1, in)) << b;
    }
    iconv_close(cd);
}

TEST(FbClient, ColumnReadsOfEveryKind) {
    REQUIRE_TEST_DB();
    auto c = connect(test::test_db().fixture_conn());
    // RDB$DATABASE holds a single row, which makes it the usual table for selecting constants in
    // Firebird. The eleven expressions get the indexes 0 to 10.
    auto r = rows(c,
                  "SELECT CAST(NULL AS VARCHAR(5)), 'Zażółć  ', CAST(-5 AS INTEGER), CAST(4294967297 AS BIGINT), "
                  "CAST(1.25 AS DOUBLE PRECISION), CAST('2024-05-17 09:41:07.1250' AS TIMESTAMP), TRUE, "
                  "CAST(x'00FF' AS VARCHAR(2) CHARACTER SET OCTETS), CAST('ćma' AS BLOB SUB_TYPE 1), "
                  "CAST(12.50 AS DECIMAL(15,2)), CAST('2024-05-17' AS DATE) FROM RDB$DATABASE");
    ASSERT_EQ(r.size(), 1u);
    const DbRow& row = r[0];
    EXPECT_EQ(row.opt_text(0).value(), std::nullopt);
    EXPECT_EQ(row.opt_text(1).value(), "Zażółć  ");  // unchanged, blanks included
    EXPECT_EQ(row.opt_text(2).value(), "-5");
    EXPECT_EQ(row.opt_i32(2).value(), -5);
    // 4294967297 is 2^32 + 1, so its low half is 1. The narrow read succeeds with that value
    // instead of reporting an overflow; use i64 where the full number matters.
    EXPECT_EQ(row.opt_i32(3).value(), 1);  // the low 32 bits
    EXPECT_EQ(row.i64(3).value(), 4294967297);
    EXPECT_EQ(row.opt_text(4).value(), "1.25");
    // Trailing zeros of the fraction go: .1250 is read as .125, and the decimal 12.50 further down
    // as "12.5".
    EXPECT_EQ(row.opt_text(5).value(), "2024-05-17 09:41:07.125");
    EXPECT_EQ(row.opt_text(6).value(), "true");
    // The explicit length is needed because the first byte is zero and would end a C string.
    EXPECT_EQ(row.opt_bytes(7).value(), std::string("\x00\xFF", 2));
    EXPECT_EQ(row.opt_text(8).value(), "ćma");
    EXPECT_EQ(row.opt_text(9).value(), "12.5");
    // A DATE is read as a timestamp at midnight.
    EXPECT_EQ(row.opt_text(10).value(), "2024-05-17 00:00:00");

    // The reads without opt_ demand a value, so a NULL that opt_text returns as an empty optional
    // is an error here.
    EXPECT_EQ(row.text(0).error().text(), "error: Found a null value where a value was required");
    EXPECT_EQ(row.i32(0).error().text(), "error: Found a null value where a value was required");
    EXPECT_FALSE(row.opt_i32(1));  // text is no integer
    EXPECT_FALSE(row.opt_text(7));  // binary data is no text
    EXPECT_EQ(row.opt_text(11).error().text(), "error: This index doesn't exists");
    EXPECT_EQ(row.i32(99).error().text(), "error: This index doesn't exists");
}

TEST(FbClient, ParametersAreValuesNeverSql) {
    REQUIRE_TEST_DB();
    auto c = connect(test::test_db().fixture_conn());
    // Pasted into the SQL text, this would close a string literal and start a second statement.
    // Bound as a parameter it must come back character for character.
    const std::string nasty = "x'); DELETE FROM CUSTOMER; --";
    auto r = rows(c, "SELECT CAST(? AS VARCHAR(60)), CAST(? AS TIMESTAMP) FROM RDB$DATABASE",
                  {nasty, "2024-01-02 03:04:05"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opt_text(0).value(), nasty);
    EXPECT_EQ(r[0].opt_text(1).value(), "2024-01-02 03:04:05");
    // The statement has one placeholder and the parameter list defaults to empty, so the query
    // itself fails.
    EXPECT_FALSE(c.query("SELECT CAST(? AS VARCHAR(5)) FROM RDB$DATABASE"));  // parameter missing
}

TEST(FbClient, TheTransactionOnlyReadsAndSurvivesAFailedQuery) {
    REQUIRE_TEST_DB();
    auto c = connect(test::test_db().fixture_conn());
    auto write = c.query("INSERT INTO CUSTOMER (CUST_ID) VALUES (-1)");
    ASSERT_FALSE(write);
    EXPECT_NE(write.error().text().find("read-only"), std::string::npos) << write.error().text();
    auto missing = c.query("SELECT X FROM NO_SUCH_TABLE");
    ASSERT_FALSE(missing);
    // -204 is the SQL code Firebird gives for an unknown table.
    EXPECT_EQ(missing.error().sqlcode, -204);
    // Runs on the same connection after two failed queries, which shows that neither of them left
    // it unusable.
    EXPECT_EQ(rows(c, "SELECT 1 FROM RDB$DATABASE").size(), 1u);
    // More distinct statements than the cache holds, then the first again.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(rows(c, "SELECT " + std::to_string(i) + " FROM RDB$DATABASE").size(), 1u);
    EXPECT_EQ(rows(c, "SELECT 0 FROM RDB$DATABASE")[0].i32(0).value(), 0);
    c.close();
    // A query on a closed connection returns an error and doesn't crash.
    EXPECT_FALSE(c.query("SELECT 1 FROM RDB$DATABASE"));
}

TEST(FbClient, CharsetProbe) {
    REQUIRE_TEST_DB();
    auto c = connect(test::test_db().fixture_conn());
    auto cs = read_db_charset(c);
    // The outer result says whether the read worked, the inner optional whether there was a value.
    // Both are dereferenced below, hence the ASSERT.
    ASSERT_TRUE(cs && *cs);
    EXPECT_EQ(cs->value().substr(0, 7), "WIN1250");  // as the column holds it, blanks included
    EXPECT_EQ(trim_unicode(**cs), "WIN1250");
}

TEST(FbClient, ConnectionFailuresAndTheirTexts) {
    REQUIRE_TEST_DB();
    const ConnConfig good = test::test_db().fixture_conn();
    test::TempDir tmp;
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before anything tries to load it.
    std::ofstream(tmp.path / "libgarbage.so") << "not a library";

    // Each attempt starts from a fresh copy of the working settings and changes one field, so a
    // failure has one cause.
    auto with = [&](auto change) {
        ConnConfig c = good;
        change(c);
        return open_error(c);
    };
    // The unchanged settings must connect first; otherwise the failures below could all come from
    // the environment.
    EXPECT_EQ(with([](ConnConfig&) {}), "connected");
    // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
    // The rest of the server's message is left open.
    EXPECT_EQ(with([](ConnConfig& c) { c.pass = "wrong"; }).rfind("sql error -902: Your user name and password are not defined", 0), 0u);
    EXPECT_NE(with([](ConnConfig& c) { c.db_path = "/no/such/clinic.fdb"; }).find("/no/such/clinic.fdb"), std::string::npos);
    EXPECT_NE(with([](ConnConfig& c) { c.port = 1; }).find("Unable to complete network request"), std::string::npos);
    EXPECT_EQ(with([&](ConnConfig& c) { c.fbclient_path = (tmp.path / "libgarbage.so").string(); })
                  .rfind("error: cannot load the library: ", 0),
              0u);
    EXPECT_EQ(with([](ConnConfig& c) { c.fbclient_path = "/no/such/libfbclient.so.2"; }).rfind("error: cannot load the library: /no/such", 0), 0u);
    // libm is a genuine shared library without any Firebird function: loading it works and the
    // lookup of the first entry point fails.
    EXPECT_EQ(with([](ConnConfig& c) { c.fbclient_path = "libm.so.6"; }),
              "error: cannot load the entry point isc_attach_database of the client library");
    EXPECT_EQ(with([](ConnConfig& c) { c.fbclient_path = FAKE_FBCLIENT_NOMSG; }), "sql error -902: ");
    EXPECT_EQ(with([](ConnConfig& c) { c.user = std::string(256, 'u'); }), "error: the user name is longer than 255 bytes");
    EXPECT_EQ(with([](ConnConfig& c) { c.fbclient_path = ""; }), "error: cannot load the library: no file name given");
}

// Opening succeeds although the library lacks isc_start_multiple, so a missing query function
// surfaces as an error of query(). Closing must still work after that.
TEST(FbClient, ALibraryWithoutQueryEntryPointsFailsTheQueryNotTheProcess) {
    ConnConfig c{FAKE_FBCLIENT_PARTIAL, "localhost", 3050, "/x.fdb", "SYSDBA", "x"};
    auto conn = open_connection(c);
    ASSERT_TRUE(conn);
    auto q = conn->query("SELECT 1 FROM RDB$DATABASE");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), "error: cannot load the entry point isc_start_multiple of the client library");
    conn->close();
    EXPECT_FALSE(conn->is_open());
}

TEST(FbClient, ABareNameIsFoundInThePathFolders) {
    test::TempDir tmp;
    std::filesystem::copy_file(FAKE_FBCLIENT_NOMSG, tmp.path / "libfakeclient.so");
    const char* old = std::getenv("PATH");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (tmp.path.string() + ":" + saved).c_str(), 1);
    ConnConfig c{"libfakeclient.so", "localhost", 3050, "/x.fdb", "SYSDBA", "x"};
    EXPECT_EQ(open_error(c), "sql error -902: ");  // the stand-in answered: it was found and loaded
    ::setenv("PATH", saved.c_str(), 1);
    // The same bare name fails once PATH is restored, so the earlier success came from the folder
    // in PATH, and PATH is consulted anew on each attempt.
    EXPECT_EQ(open_error(c).rfind("error: cannot load the library: libfakeclient.so", 0), 0u);
}

TEST(FbClient, TheClientLibraryStaysLoadedAfterTheConnectionIsGone) {
    // A copy of its own, so that no other load in this process keeps it in memory.
    test::TempDir tmp;
    const auto copy = tmp.path / "libclient-copy.so";
    std::filesystem::copy_file(FAKE_FBCLIENT_NOMSG, copy);
    ConnConfig c{copy.string(), "localhost", 3050, "/no/such/clinic.fdb", "SYSDBA", "x"};
    EXPECT_EQ(open_error(c), "sql error -902: ");
    // The client's own threads may still run its code after a failed attachment.
    void* still = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // With RTLD_NOLOAD, dlopen returns a handle only if the library is already in memory, so a
    // non-null result proves that it stayed loaded. By now open_error has returned and its
    // connection object is gone.
    EXPECT_NE(still, nullptr);
    // A handle obtained with RTLD_NOLOAD still adds a reference, which has to be given back.
    if (still) dlclose(still);
}

TEST(FbClient, OnlyARegularFileIsLoadedAsTheLibrary) {
    test::TempDir tmp;
    const auto fifo = tmp.path / "libfifo.so";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, tmp.path / "liblink-to-fifo.so");
    std::filesystem::create_directory(tmp.path / "libfolder.so");
    // The link to the FIFO shows that the file type is judged after following links. /dev/zero
    // would never reach an end if it were read.
    for (const std::string& path : {fifo.string(), (tmp.path / "liblink-to-fifo.so").string(),
                                   (tmp.path / "libfolder.so").string(), std::string("/dev/zero")}) {
        // Reading a FIFO would wait for a writer for ever.
        ConnConfig c{path, "localhost", 3050, "/x.fdb", "SYSDBA", "x"};
        // The message names the path as configured, not the target of a link.
        EXPECT_EQ(open_error(c), "error: cannot load the library: " + path + ": not a regular file");
    }
    // A link to a library is how installed clients are named; it loads.
    std::filesystem::create_symlink(FAKE_FBCLIENT_NOMSG, tmp.path / "libclient.so.2");
    ConnConfig linked{(tmp.path / "libclient.so.2").string(), "localhost", 3050, "/x.fdb", "SYSDBA", "x"};
    EXPECT_EQ(open_error(linked), "sql error -902: ");
}

TEST(FbClient, AServerThatNeverAnswersFailsTheAttemptAtTheConnectTimeout) {
    test::SilentServer silent;
    ConnConfig c{"libfbclient.so.2", "127.0.0.1", silent.port(), "/x.fdb", "SYSDBA", "x"};
    // Shared between this test and the thread, so the promise lives as long as either of them uses
    // it.
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::thread attempt([c, outcome] {
        auto conn = open_connection(c, std::chrono::seconds(1));
        outcome->set_value(conn ? "connected" : conn.error().text());
    });
    auto answer = outcome->get_future();
    // Not a measure of speed: without a connect timeout the attempt waits minutes.
    const bool ended = test::eventually(answer, std::chrono::seconds(60));
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that hasn't been joined,
    // and that terminates the process.
    EXPECT_TRUE(ended) << "the attempt still waits for the silent server";
    // Stop the server before joining. If the attempt is still waiting for it, join() would
    // otherwise wait along with it.
    silent.stop();
    attempt.join();
    EXPECT_EQ(answer.get().rfind("sql error ", 0), 0u);
}

TEST(FbClient, AFailedAttachLeavesTheProgramsSignalHandlersInCharge) {
    // Has to come before the attach, since the test is about whether the client's handlers can
    // displace ones that are already in place.
    auto fd = install_exit_signal_handlers();
    ASSERT_TRUE(fd);
    // Read back for SIGTERM and compared with all three signals below, so one handler function is
    // expected to serve them all.
    struct sigaction ours {};
    ::sigaction(SIGTERM, nullptr, &ours);
    // The client installs its own SIGINT and SIGTERM handlers on its first attachment.
    ConnConfig c{"libfbclient.so.2", "127.0.0.1", 1, "/x.fdb", "SYSDBA", "x"};
    // The attempt has to fail, because the test covers the state that a failed attach leaves
    // behind.
    EXPECT_NE(open_error(c), "connected");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, ours.sa_handler) << sig;
        ::raise(sig);
        // raise() returns after the handler has run in this thread, so the signal can be collected
        // at once. With the default action in place, raising it would end the test process.
        EXPECT_TRUE(take_exit_signals(*fd)) << sig;
    }
}
