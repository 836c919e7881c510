#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "extract/row_pipeline.h"
#include "support/firebird_env.h"

using namespace orlenta;

namespace {

// The numbers 1 .. 3000 as the server generates them, each through `column` (of N); a text BLOB
// beside it makes a fetch slow like a visit's.
std::string numbers(const std::string& column = "N") {
    return "WITH RECURSIVE D (I) AS (SELECT 0 FROM RDB$DATABASE UNION ALL SELECT I + 1 FROM D WHERE I < 99), "
           "S (N) AS (SELECT A.I * 100 + B.I + 1 FROM D A, D B WHERE A.I < 30) "
           "SELECT " + column + ", CAST('x' AS BLOB SUB_TYPE TEXT) FROM S ORDER BY N";
}
const std::string NUMBERS = numbers();
constexpr std::int32_t COUNT = 3000;

DbConnection connect() {
    auto c = open_connection(test::test_db().fixture_conn());
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
}

// What the client layer itself delivers, fetched and read one row after another.
std::vector<std::int32_t> fetched_alone(DbConnection& conn, std::string_view sql, std::string& error) {
    std::vector<std::int32_t> out;
    auto cur = conn.query(sql);
    if (!cur) {
        error = cur.error().text();
        return out;
    }
    for (;;) {
        auto row = cur->next();
        if (!row) {
            error = row.error().text();
            break;
        }
        if (!*row) break;
        out.push_back(*(*row)->i32(0));
    }
    return out;
}

}  // namespace

TEST(RowPipeline, EveryRowReachesTheConsumerOnceInFetchOrder) {
    REQUIRE_TEST_DB();
    auto conn = connect();
    std::vector<std::int32_t> seen;
    const auto caller = std::this_thread::get_id();
    bool other_thread = true;
    auto st = consume_rows(conn, NUMBERS, {}, [&](const DbRow& row) -> Status {
        other_thread = other_thread && std::this_thread::get_id() != caller;
        seen.push_back(*row.i32(0));
        if (*row.opt_text(1) != "x") return fail("the BLOB was lost");
        return {};
    });
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(COUNT));
    for (std::int32_t i = 0; i < COUNT; ++i) ASSERT_EQ(seen[i], i + 1);
    EXPECT_TRUE(other_thread);
    // The connection is free and its transaction usable for the next statement.
    std::string error;
    EXPECT_EQ(fetched_alone(conn, "SELECT 7 FROM RDB$DATABASE", error), std::vector<std::int32_t>{7}) << error;
}

// The consumer's failure ends the run at once, even with a full queue behind it and a slow
// consumer, and no later row reaches it; the query's failure is reported, unchanged, only after
// every row the client delivered before it.
TEST(RowPipeline, TheFirstFailureInFetchOrderWins) {
    REQUIRE_TEST_DB();
    auto conn = connect();
    for (const std::int32_t stop_at : {1, 700, COUNT}) {
        std::vector<std::int32_t> seen;
        auto st = consume_rows(conn, NUMBERS, {}, [&](const DbRow& row) -> Status {
            seen.push_back(*row.i32(0));
            if (seen.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the queue fills
            if (seen.back() == stop_at) return fail("stop at " + std::to_string(stop_at));
            return {};
        });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "stop at " + std::to_string(stop_at));
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(stop_at));
    }

    // Division by zero at the 1500th row: the same rows and the same text as fetched alone.
    const std::string failing = numbers("1000000 / (N - 1500)");
    std::string alone_error;
    const auto alone = fetched_alone(conn, failing, alone_error);
    ASSERT_FALSE(alone_error.empty());
    std::vector<std::int32_t> seen;
    auto st = consume_rows(conn, failing, {}, [&](const DbRow& row) -> Status {
        seen.push_back(*row.i32(0));
        return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), alone_error);
    EXPECT_EQ(seen, alone);

    // A consumer failure before the query's failure comes first.
    seen.clear();
    st = consume_rows(conn, failing, {}, [&](const DbRow& row) -> Status {
        seen.push_back(*row.i32(0));
        return seen.size() == 3 ? fail("third") : Status{};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "third");

    auto bad = consume_rows(conn, "SELECT NOTHING FROM NOWHERE", {}, [](const DbRow&) -> Status { return {}; });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("sql error -204: ", 0), 0u) << bad.error();
}

// An exception in the consumer stops the fetching and reaches the caller once both threads have
// stopped; the connection stays usable.
TEST(RowPipeline, AConsumerExceptionIsThrownToTheCaller) {
    REQUIRE_TEST_DB();
    auto conn = connect();
    std::atomic<int> calls = 0;
    EXPECT_THROW(consume_rows(conn, NUMBERS, {},
                              [&](const DbRow&) -> Status {
                                  if (++calls == 10) throw std::runtime_error("mapper broke");
                                  return {};
                              }),
                 std::runtime_error);
    EXPECT_EQ(calls.load(), 10);
    std::string error;
    EXPECT_EQ(fetched_alone(conn, "SELECT 7 FROM RDB$DATABASE", error), std::vector<std::int32_t>{7}) << error;
}
