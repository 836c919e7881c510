#pragma once
// The Firebird client layer: the client library loaded at run time, one attachment per
// DbConnection, queries with text parameters and rows read column by column.
#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extract/conn_config.h"

namespace orlenta {

struct DbError {
    enum class Kind { Sql, Io, Other };
    Kind kind = Kind::Other;
    std::int32_t sqlcode = 0;
    std::string message;

    static DbError sql(std::int32_t code, std::string message) { return {Kind::Sql, code, std::move(message)}; }
    static DbError io(std::string message) { return {Kind::Io, 0, std::move(message)}; }
    static DbError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }

    // "sql error -902: …", "io error: …" or "error: …".
    std::string text() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = std::expected<void, DbError>;

struct DbTimestamp {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t fraction = 0;  // ten-thousandths of a second
};

// One column value as the client delivers it.
struct DbValue {
    enum class Kind { Null, Text, Int, Float, Timestamp, Bytes, Bool };
    Kind kind = Kind::Null;
    std::string text;  // Text (UTF-8) and Bytes
    std::int64_t i = 0;
    double f = 0;
    DbTimestamp ts;
    bool b = false;
};

// A fetched row, read by the column's position in the select list.
class DbRow {
public:
    std::size_t size() const { return values.size(); }

    DbResult<std::optional<std::string>> opt_text(std::size_t i) const;
    DbResult<std::optional<std::int32_t>> opt_i32(std::size_t i) const;
    DbResult<std::string> text(std::size_t i) const;
    DbResult<std::int32_t> i32(std::size_t i) const;
    DbResult<std::int64_t> i64(std::size_t i) const;
    // Binary data (a photo); NULL gives none, any other kind is an error.
    DbResult<std::optional<std::string>> opt_bytes(std::size_t i) const;

    DbResult<const DbValue*> at(std::size_t i) const;

    std::vector<DbValue> values;
};

class FbApi;
struct Statement;

class DbConnection;

// The rows of one query, fetched one at a time. Ends the query when destroyed.
class DbCursor {
public:
    DbCursor(DbCursor&& other) noexcept;
    DbCursor& operator=(DbCursor&&) = delete;
    ~DbCursor();

    // The next row, or nullptr after the last one (the query's work is then committed).
    DbResult<const DbRow*> next();
    // As next(), but the fetched row is swapped into `row` (false after the last one). What
    // `row` held before goes back to the cursor, which reuses its room for the next row.
    DbResult<bool> next_into(DbRow& row);

private:
    friend class DbConnection;
    DbCursor(DbConnection* conn, Statement* stmt) : conn_(conn), stmt_(stmt) {}
    void finish();
    DbConnection* conn_;
    Statement* stmt_;
    DbRow row_;
    bool done_ = false;
};

class DbConnection {
public:
    DbConnection(DbConnection&& other) noexcept;
    DbConnection& operator=(DbConnection&& other) noexcept;
    DbConnection(const DbConnection&) = delete;
    ~DbConnection();

    // Runs a query with text parameters in the connection's transaction.
    DbResult<DbCursor> query(std::string_view sql, std::span<const std::string> params = {});

    // Frees the statements, rolls the transaction back and detaches; errors are dropped.
    void close();
    bool is_open() const;

private:
    friend DbResult<DbConnection> open_connection(const ConnConfig& config, std::chrono::seconds connect_timeout);
    friend class DbCursor;
    DbConnection() = default;
    DbResult<Statement*> prepared(std::string_view sql);
    DbStatus ensure_transaction();
    DbError status_error() const;
    void commit_retaining();
    void rollback_retaining();

    std::shared_ptr<FbApi> api_;
    unsigned int db_ = 0;
    unsigned int tr_ = 0;
    std::list<std::unique_ptr<Statement>> cache_;  // most recently used first
    std::unique_ptr<std::intptr_t[]> status_;
};

inline constexpr std::size_t STATEMENT_CACHE_SIZE = 20;

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};

// Loads the client library named by the configuration and attaches to the database with the
// WIN1250 connection character set and SQL dialect 3. A server that does not answer within the
// connect timeout fails the attempt.
DbResult<DbConnection> open_connection(const ConnConfig& config);
DbResult<DbConnection> open_connection(const ConnConfig& config, std::chrono::seconds connect_timeout);

// The database's default character set as delivered (blanks included), or none.
DbResult<std::optional<std::string>> read_db_charset(DbConnection& conn);

}  // namespace orlenta
