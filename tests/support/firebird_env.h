#pragma once
// The Firebird server that the test script starts, and the databases it creates.
#include <cstdlib>
#include <string>

#include "extract/conn_config.h"

namespace orlenta::test {

struct TestDb {
    std::uint16_t port = 0;
    std::string password;
    std::string fixture;  // the clinic database with schema and data
    std::string partial;  // a clinic database that lacks most tables
    std::string empty;    // a database without any table of the clinic system
    std::string broken;   // the clinic database without its visits table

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
        return d;
    }();
    return db;
}

}  // namespace orlenta::test

// Use at the start of a test that needs the database server.
#define REQUIRE_TEST_DB()                                                                             \
    do {                                                                                              \
        if (::orlenta::test::test_db().port == 0)                                                     \
            FAIL() << "No Firebird test server: run the tests with ./test (or scripts/test.sh).";   \
    } while (0)
