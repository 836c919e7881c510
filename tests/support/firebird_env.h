#pragma once
// The Firebird server that the test script starts, and the databases it creates.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "extract/conn_config.h"

namespace orlenta::test {

struct TestDb {
    std::uint16_t port = 0;
    std::string password;
    std::string fixture;  // the clinic database with schema and data
    std::string partial;  // a clinic database that lacks most tables
    std::string empty;    // a database without any table of the clinic system
    std::string broken;   // the clinic database without its visits table
    std::string pristine;  // the clinic database as built, which no one opens: the one to copy

    ConnConfig conn(const std::string& db) const {
        return ConnConfig{"libfbclient.so.2", "localhost", port, db, "SYSDBA", password};
    }
    ConnConfig fixture_conn() const { return conn(fixture); }
};

// Fails the calling test when the test script did not provide a server.
inline const TestDb& test_db() {
    static const TestDb db = [] {
        TestDb d;
        auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
        const std::string port = env("ORLENTA_TEST_FB_PORT");
        d.port = port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
        d.password = env("ORLENTA_TEST_FB_PASSWORD");
        const std::string dir = env("ORLENTA_TEST_FB_DATA");
        d.fixture = dir + "/fixture.fdb";
        d.partial = dir + "/partial.fdb";
        d.empty = dir + "/empty.fdb";
        d.broken = dir + "/broken.fdb";
        d.pristine = dir + "/fixture-pristine.fdb";
        return d;
    }();
    return db;
}

// A database of the test's own at `to` with the fixture's schema and data: a file copy of the
// pristine fixture (a database that no one has open is its one file), owned as the server's own
// files are, so that a server running as another user can open it. False when it cannot be made.
inline bool copy_fixture(const std::filesystem::path& to) {
    const std::string& from = test_db().pristine;
    struct stat source{};
    if (test_db().port == 0 || ::stat(from.c_str(), &source) != 0) return false;
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    return ::chown(to.c_str(), source.st_uid, source.st_gid) == 0;
}

}  // namespace orlenta::test

// Use at the start of a test that needs the database server.
#define REQUIRE_TEST_DB()                                                                             \
    do {                                                                                              \
        if (::orlenta::test::test_db().port == 0)                                                     \
            FAIL() << "No Firebird test server: run the tests with ./test (or scripts/test.sh).";   \
    } while (0)
