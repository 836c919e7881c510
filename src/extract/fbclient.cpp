/*
 * Loads the Firebird client at run time and runs read-only queries through its C interface,
 * turning each fetched column into a typed value. open_connection attaches; query starts the
 * transaction if there is none, takes a prepared statement from the connection's cache, binds the
 * parameters as WIN1250 text and executes; the cursor fetches into buffers owned by that statement
 * and decodes them. Calls on one connection share a status vector, so an error has to be read
 * before the next library call. A retaining commit or rollback keeps the transaction for later
 * queries.
 */
#include "extract/fbclient.h"

#include <ibase.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "extract/win1250.h"
#include "util/dynlib.h"
#include "util/exit_signals.h"
#include "util/text.h"

namespace orlenta {

std::string DbError::text() const {
    // The library's messages quote the paths and names they were given, whatever their length.
    switch (kind) {
        case Kind::Sql: return "sql error " + std::to_string(sqlcode) + ": " + cut_text(message);
        case Kind::Io: return "io error: " + cut_text(message);
        case Kind::Other: break;
    }
    return "error: " + cut_text(message);
}

// --- the client library ------------------------------------------------------------------------

// The loaded library and its entry points, each looked up by name when first used.
class FbApi {
public:
    explicit FbApi(std::shared_ptr<DynLib> lib) : lib_(std::move(lib)) {}

    template <class F>
    DbResult<F*> get(const char* name) {
        // Held over both the search and the insertion, because another thread's emplace_back could
        // move found_ while it is being read.
        std::lock_guard lock(mu_);
        for (const auto& [n, p] : found_)
            if (n == name) return reinterpret_cast<F*>(p);
        void* p = lib_->symbol(name);
        // A failed lookup is not remembered, so the next call for the same name asks the library
        // again.
        if (!p) return std::unexpected(DbError::other("cannot load the entry point " + std::string(name) + " of the client library"));
        found_.emplace_back(name, p);
        return reinterpret_cast<F*>(p);
    }

private:
    // The pointers in found_ lead into this library, so it is held for as long as they are.
    std::shared_ptr<DynLib> lib_;
    std::mutex mu_;
    std::vector<std::pair<std::string, void*>> found_;
};

// Needs a variable called api in scope. The header's declaration serves only for its type inside
// decltype, which is not evaluated, so the program needs no link-time reference to the client
// library.
#define FB_FN(name) api.get<std::remove_pointer_t<decltype(&name)>>(#name)

namespace {

// Goes into the attachment parameters and into each prepare, execute and fetch call, which have to
// agree.
constexpr short DIALECT = 3;
constexpr std::size_t SEGMENT = 16384;  // reading BLOBs: larger segments make it slower

// The error of a failed call, from the status vector.
DbError error_from_status(FbApi& api, const ISC_STATUS* status) {
    auto sqlcode = FB_FN(isc_sqlcode);
    auto interpret = FB_FN(fb_interpret);
    if (!sqlcode) return sqlcode.error();
    if (!interpret) return interpret.error();
    const std::int32_t code = (*sqlcode)(status);
    std::string message;
    // fb_interpret moves this pointer on by one message per call and returns 0 at the end, so the
    // loop works on a copy and leaves the caller's status pointer alone.
    const ISC_STATUS* vec = status;
    char buf[256];
    for (;;) {
        const ISC_LONG n = (*interpret)(buf, sizeof buf, &vec);
        if (n <= 0) break;
        std::string line(buf, std::strlen(buf));
        // A line that utf8_lossy would alter is replaced as a whole, so the message holds no
        // half-converted text.
        message += utf8_lossy(line) == line ? line : "Invalid error message";
        message += '\n';
    }
    if (!message.empty()) message.pop_back();
    return DbError::sql(code, std::move(message));
}

// What isc_start_multiple reads for each database in the transaction. The library fixes the order
// and types of the fields.
struct Teb {
    isc_db_handle* db;
    int tpb_len;
    const unsigned char* tpb;
};

// Read-only and read committed: a long export must not hold back the clinic's live database.
const unsigned char READ_ONLY_TPB[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                       isc_tpb_wait};

// ISC_DATE counts days from 1858-11-17.
void civil_from_mjd(int mjd, int& y, int& m, int& d) {
    long z = mjd + 678881L;  // days since 0000-03-01
    // Eras are 400 years of 146097 days. Integer division rounds toward zero, so a negative z is
    // shifted first to round down. Day 0 gives z = 678881, era 4 and doe 94493.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. For doe 94493: (94493 - 64 + 2 - 0) / 365 =
    // 258, and the next line then gives doy 261.
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March, which puts the leap day at the end of the year; five months
    // in a row from March take 153 days. For doy 261, mp is 8 and the day is 261 - 245 + 1 = 17.
    const long mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    // mp 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
    // next calendar year. Day 0 ends as 1858-11-17.
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Splits a time counted in ten-thousandths of a second, smallest unit first. 495305000 gives
// fraction 5000 and 49530 seconds, which is 13:45:30. The date fields are left alone.
void set_time(DbTimestamp& ts, ISC_TIME t) {
    ts.fraction = t % 10000;
    t /= 10000;
    ts.second = int(t % 60);
    t /= 60;
    ts.minute = int(t % 60);
    ts.hour = int(t / 60);
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string timestamp_text(const DbTimestamp& ts) {
    std::string s = std::to_string(ts.year);
    while (s.size() < 4) s.insert(0, "0");
    s += "-" + two(ts.month) + "-" + two(ts.day) + " " + two(ts.hour) + ":" + two(ts.minute) + ":" + two(ts.second);
    if (ts.fraction) {
        std::string frac = std::to_string(ts.fraction * 100000);  // nanoseconds
        // The leading zeros carry the value: fraction 1 is 100000 nanoseconds and must read
        // 000100000, which is then cut to 000100. Fraction 5000 ends as 500. The factor leaves at
        // least five zeros at the end, so one of the two cuts applies to every fraction below
        // 10000.
        frac.insert(0, 9 - frac.size(), '0');
        // Whole milli- or microseconds are written with 3 or 6 digits.
        if (frac.ends_with("000000")) frac.resize(3);
        else if (frac.ends_with("000")) frac.resize(6);
        s += "." + frac;
    }
    return s;
}

std::string float_text(double f) {
    char buf[64];
    // Writes the shortest text that reads back as the same double, whatever the locale. It takes
    // exponent form when that is shorter, so 100000.0 becomes 1e+05. The buffer has ample room for
    // any double.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

DbError index_error() { return DbError::other("This index doesn't exists"); }
DbError null_error() { return DbError::other("Found a null value where a value was required"); }

const char* kind_name(DbValue::Kind k) {
    switch (k) {
        case DbValue::Kind::Null: return "null";
        case DbValue::Kind::Text: return "text";
        case DbValue::Kind::Int: return "integer";
        case DbValue::Kind::Float: return "floating-point number";
        case DbValue::Kind::Timestamp: return "timestamp";
        case DbValue::Kind::Bytes: return "binary data";
        case DbValue::Kind::Bool: return "boolean";
    }
    return "value";
}

DbError conversion_error(DbValue::Kind from, const char* to) {
    return DbError::other(std::string("Can't convert ") + kind_name(from) + " column to " + to);
}

}  // namespace

// --- statements ---------------------------------------------------------------------------------

struct Statement {
    // The exact text is the key in the connection's cache; even a difference in blanks makes
    // another statement.
    std::string sql;
    // Zero means no statement is allocated, and close() then has nothing to drop.
    isc_stmt_handle handle = 0;
    std::vector<char> out_da;  // XSQLDA of the result columns
    std::vector<char> in_da;   // XSQLDA of the parameters
    // One per result column. The sqldata pointers in out_da lead here and the sqlind pointers lead
    // into nulls, so neither may be resized once prepared() has set them.
    std::vector<std::vector<char>> buffers;
    std::vector<ISC_SHORT> nulls;
    // Set after a successful execute and cleared by DbCursor::finish(), so that only an open
    // cursor is closed.
    bool has_cursor = false;

    // The pointer leads into out_da and must be taken again after out_da is replaced.
    XSQLDA* out() { return reinterpret_cast<XSQLDA*>(out_da.data()); }
    XSQLDA* in() { return reinterpret_cast<XSQLDA*>(in_da.data()); }
};

static std::vector<char> make_sqlda(int n) {
    // Room for at least one column, even when n is 0. sqln states the capacity; the library puts
    // the real count in sqld, which may be larger and then calls for a bigger area.
    std::vector<char> v(XSQLDA_LENGTH(n > 0 ? n : 1), 0);
    auto* da = reinterpret_cast<XSQLDA*>(v.data());
    da->version = SQLDA_VERSION1;
    da->sqln = static_cast<ISC_SHORT>(n > 0 ? n : 1);
    return v;
}

// --- rows ---------------------------------------------------------------------------------------

DbResult<const DbValue*> DbRow::at(std::size_t i) const {
    if (i >= values.size()) return std::unexpected(index_error());
    return &values[i];
}

// Turns every kind except bytes into text: 42 becomes "42" and a timestamp goes through
// timestamp_text. NULL gives an empty optional, which stays distinct from an empty string.
DbResult<std::optional<std::string>> DbRow::opt_text(std::size_t i) const {
    auto v = at(i);
    if (!v) return std::unexpected(v.error());
    const DbValue& x = **v;
    switch (x.kind) {
        case DbValue::Kind::Null: return std::optional<std::string>{};
        case DbValue::Kind::Text: return std::optional<std::string>(x.text);
        case DbValue::Kind::Int: return std::optional<std::string>(std::to_string(x.i));
        case DbValue::Kind::Float: return std::optional<std::string>(float_text(x.f));
        case DbValue::Kind::Timestamp: return std::optional<std::string>(timestamp_text(x.ts));
        case DbValue::Kind::Bool: return std::optional<std::string>(x.b ? "true" : "false");
        case DbValue::Kind::Bytes: break;
    }
    return std::unexpected(conversion_error(x.kind, "text"));
}

// Takes only whole-number columns. A NUMERIC with decimals is fetched as a Float and is therefore
// refused here, as are digits held in a text column.
DbResult<std::optional<std::int32_t>> DbRow::opt_i32(std::size_t i) const {
    auto v = at(i);
    if (!v) return std::unexpected(v.error());
    const DbValue& x = **v;
    if (x.kind == DbValue::Kind::Null) return std::optional<std::int32_t>{};
    if (x.kind == DbValue::Kind::Int) return std::optional<std::int32_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x.i)));
    return std::unexpected(conversion_error(x.kind, "integer"));
}

// For columns that must have a value: the same conversions as opt_text, but NULL is an error.
DbResult<std::string> DbRow::text(std::size_t i) const {
    auto v = opt_text(i);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(null_error());
    return std::move(**v);
}

DbResult<std::int32_t> DbRow::i32(std::size_t i) const {
    auto v = opt_i32(i);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(null_error());
    return **v;
}

// Reads the 64-bit value straight from the column, without passing through the 32-bit readers.
DbResult<std::int64_t> DbRow::i64(std::size_t i) const {
    auto v = at(i);
    if (!v) return std::unexpected(v.error());
    if ((*v)->kind == DbValue::Kind::Null) return std::unexpected(null_error());
    if ((*v)->kind != DbValue::Kind::Int) return std::unexpected(conversion_error((*v)->kind, "integer"));
    return (*v)->i;
}

DbResult<std::optional<std::string>> DbRow::opt_bytes(std::size_t i) const {
    auto v = at(i);
    if (!v) return std::unexpected(v.error());
    const DbValue& x = **v;
    if (x.kind == DbValue::Kind::Null) return std::optional<std::string>{};
    if (x.kind == DbValue::Kind::Bytes) return std::optional<std::string>(x.text);
    return std::unexpected(conversion_error(x.kind, "binary data"));
}

// --- the connection -----------------------------------------------------------------------------

DbConnection::DbConnection(DbConnection&& o) noexcept
    : api_(std::move(o.api_)), db_(o.db_), tr_(o.tr_), cache_(std::move(o.cache_)), status_(std::move(o.status_)) {
    // The moved-from object must not detach or roll back what it has given away. Its api_ is empty
    // too, so its close() returns at once.
    o.db_ = 0;
    o.tr_ = 0;
}

DbConnection& DbConnection::operator=(DbConnection&& o) noexcept {
    if (this != &o) {
        // Releases this object's own attachment first, since its handles are overwritten below and
        // could not be freed afterwards.
        close();
        api_ = std::move(o.api_);
        db_ = o.db_;
        tr_ = o.tr_;
        cache_ = std::move(o.cache_);
        status_ = std::move(o.status_);
        o.db_ = 0;
        o.tr_ = 0;
    }
    return *this;
}

DbConnection::~DbConnection() { close(); }

bool DbConnection::is_open() const { return db_ != 0; }

// Reads whatever the last library call left in the vector, so it has to come before any cleanup
// call such as a drop or a rollback.
DbError DbConnection::status_error() const { return error_from_status(*api_, status_.get()); }

// Goes from the inside out: statements, then the transaction, then the attachment they both belong
// to. api_ is let go last because each step calls through it; its absence makes a second close()
// do nothing.
void DbConnection::close() {
    if (!api_) return;
    FbApi& api = *api_;
    ISC_STATUS* st = status_.get();
    if (auto free_stmt = FB_FN(isc_dsql_free_statement))
        for (auto& s : cache_)
            if (s->handle) (*free_stmt)(st, &s->handle, DSQL_drop);
    cache_.clear();
    if (tr_)
        if (auto rb = FB_FN(isc_rollback_transaction)) (*rb)(st, &tr_);
    tr_ = 0;
    if (db_)
        if (auto detach = FB_FN(isc_detach_database)) (*detach)(st, &db_);
    db_ = 0;
    api_.reset();
}

DbResult<DbConnection> open_connection(const ConnConfig& config) { return open_connection(config, CONNECT_TIMEOUT); }

DbResult<DbConnection> open_connection(const ConnConfig& config, std::chrono::seconds connect_timeout) {
    if (config.fbclient_path.empty()) return std::unexpected(DbError::other("cannot load the library: no file name given"));
    auto lib = DynLib::load(config.fbclient_path);
    if (!lib) return std::unexpected(DbError::other(lib.error()));
    auto api_ptr = std::make_shared<FbApi>(std::move(*lib));
    FbApi& api = *api_ptr;
    auto attach = FB_FN(isc_attach_database);
    if (!attach) return std::unexpected(attach.error());

    const std::string name = config.host + "/" + std::to_string(config.port) + ":" + config.db_path;
    // The length is passed to the library as a short, whose largest value is 32767.
    if (name.size() > 32767) return std::unexpected(DbError::other("the connection string is longer than 32767 bytes"));
    std::string dpb(1, char(isc_dpb_version1));
    // Appends one entry as a tag, a one-byte length and the bytes, which is why 255 is the limit.
    // A value that is too long leaves the block as it was.
    auto item = [&](char tag, const std::string& value) -> bool {
        if (value.size() > 255) return false;
        dpb += tag;
        dpb += static_cast<char>(value.size());
        dpb += value;
        return true;
    };
    if (!item(isc_dpb_user_name, config.user))
        return std::unexpected(DbError::other("the user name is longer than 255 bytes"));
    if (!item(isc_dpb_password, config.pass)) return std::unexpected(DbError::other("the password is longer than 255 bytes"));
    // The result can be ignored, since seven bytes always fit.
    item(isc_dpb_lc_ctype, "WIN1250");
    dpb += char(isc_dpb_sql_dialect);
    dpb += char(1);
    dpb += char(DIALECT);
    // Without it a server that takes the connection and never answers holds the caller for
    // minutes.
    const auto seconds = static_cast<std::uint32_t>(connect_timeout.count());
    dpb += char(isc_dpb_connect_timeout);
    dpb += char(4);
    // Sent lowest byte first, whatever the machine's byte order: 15 seconds becomes 0F 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) dpb += static_cast<char>((seconds >> shift) & 0xFF);

    DbConnection c;
    c.api_ = api_ptr;
    // On the heap, so the vector keeps its address when the connection object is moved.
    c.status_ = std::make_unique<std::intptr_t[]>(ISC_STATUS_LENGTH);
    ISC_STATUS* st = c.status_.get();
    // The block is at most 1 + 257 + 257 + 9 + 3 + 6 = 533 bytes, so its length fits the short.
    const ISC_STATUS attached =
        (*attach)(st, static_cast<short>(name.size()), name.c_str(), &c.db_, static_cast<short>(dpb.size()), dpb.data());
    // The client installs its own SIGINT and SIGTERM handlers on its first attachment,
    // successful or not; the program's own must stay in charge.
    reinstate_exit_signal_handlers();
    if (attached) {
        // Read before anything is reset. Once c.api_ is empty, the destructor of c makes no
        // library calls; api itself stays valid through api_ptr.
        DbError e = error_from_status(api, st);
        c.db_ = 0;
        c.api_.reset();
        return std::unexpected(std::move(e));
    }
    return c;
}

DbStatus DbConnection::ensure_transaction() {
    // The retaining commit and rollback leave tr_ set, so a transaction is normally started once
    // per connection and then reused.
    if (tr_) return {};
    FbApi& api = *api_;
    auto start = FB_FN(isc_start_multiple);
    if (!start) return std::unexpected(start.error());
    Teb teb{&db_, int(sizeof READ_ONLY_TPB), READ_ONLY_TPB};
    if ((*start)(status_.get(), &tr_, 1, &teb)) {
        tr_ = 0;
        return std::unexpected(status_error());
    }
    return {};
}

void DbConnection::commit_retaining() {
    FbApi& api = *api_;
    // Ends the work but keeps the handle usable for the next query. The result is not looked at,
    // and the status vector is overwritten.
    if (auto commit = FB_FN(isc_commit_retaining)) (*commit)(status_.get(), &tr_);
}

void DbConnection::rollback_retaining() {
    FbApi& api = *api_;
    if (auto rb = FB_FN(isc_rollback_retaining)) (*rb)(status_.get(), &tr_);
}

// Returns a statement that the cache goes on owning; the pointer holds until the statement is
// evicted or the connection closed. Expects a running transaction, which query() sees to first.
DbResult<Statement*> DbConnection::prepared(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if ((*it)->sql != sql) continue;
        // Moves the node to the front without copying it, so pointers to the statement stay good.
        cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().get();
    }
    FbApi& api = *api_;
    ISC_STATUS* st = status_.get();
    auto alloc = FB_FN(isc_dsql_allocate_statement);
    auto prepare = FB_FN(isc_dsql_prepare);
    auto describe = FB_FN(isc_dsql_describe);
    auto describe_bind = FB_FN(isc_dsql_describe_bind);
    auto free_stmt = FB_FN(isc_dsql_free_statement);
    // All entry points are checked before a statement is allocated, so these returns leave no
    // handle behind.
    if (!alloc) return std::unexpected(alloc.error());
    if (!prepare) return std::unexpected(prepare.error());
    if (!describe) return std::unexpected(describe.error());
    if (!describe_bind) return std::unexpected(describe_bind.error());
    if (!free_stmt) return std::unexpected(free_stmt.error());

    auto s = std::make_unique<Statement>();
    s->sql = std::string(sql);
    if ((*alloc)(st, &db_, &s->handle)) return std::unexpected(status_error());
    auto drop = [&] { (*free_stmt)(st, &s->handle, DSQL_drop); };
    // A first guess that spares a second call for most narrow queries. With 35 columns, prepare
    // reports sqld 35 against sqln 20, and the describe below runs again with room for 35.
    s->out_da = make_sqlda(20);
    const std::string win = utf8_to_win1250(sql);
    // The length 0 tells the library that the text ends at its null byte.
    if ((*prepare)(st, &tr_, &s->handle, 0, win.c_str(), DIALECT, s->out())) {
        DbError e = status_error();
        // The error has been copied by now; dropping the statement writes to the same status
        // vector.
        drop();
        return std::unexpected(e);
    }
    if (s->out()->sqld > s->out()->sqln) {
        s->out_da = make_sqlda(s->out()->sqld);
        if ((*describe)(st, &s->handle, 1, s->out())) {
            DbError e = status_error();
            drop();
            return std::unexpected(e);
        }
    }
    // The same two steps for the parameters, starting from room for four.
    s->in_da = make_sqlda(4);
    if ((*describe_bind)(st, &s->handle, 1, s->in())) {
        DbError e = status_error();
        drop();
        return std::unexpected(e);
    }
    if (s->in()->sqld > s->in()->sqln) {
        s->in_da = make_sqlda(s->in()->sqld);
        (*describe_bind)(st, &s->handle, 1, s->in());
    }
    XSQLDA* out = s->out();
    // Both vectors get their final size before the loop takes addresses inside them.
    s->buffers.resize(out->sqld);
    s->nulls.resize(out->sqld);
    for (int i = 0; i < out->sqld; ++i) {
        XSQLVAR& v = out->sqlvar[i];
        std::size_t size = v.sqllen;
        // The lowest bit of sqltype only says that the column can be NULL, so it is masked off. A
        // VARCHAR value has a two-byte length in front: sqllen 40 needs 42 bytes, and with the
        // spare 8 the buffer has 50.
        if ((v.sqltype & ~1) == SQL_VARYING) size += 2;
        s->buffers[i].assign(size + 8, 0);
        v.sqldata = s->buffers[i].data();
        v.sqlind = &s->nulls[i];
    }
    cache_.push_front(std::move(s));
    // The new statement is at the front, so it is the least recently used one at the back that
    // goes.
    while (cache_.size() > STATEMENT_CACHE_SIZE) {
        (*free_stmt)(st, &cache_.back()->handle, DSQL_drop);
        cache_.pop_back();
    }
    return cache_.front().get();
}

DbResult<DbCursor> DbConnection::query(std::string_view sql, std::span<const std::string> params) {
    if (!api_ || !db_) return std::unexpected(DbError::other("the connection is closed"));
    if (auto t = ensure_transaction(); !t) return std::unexpected(t.error());
    auto stmt = prepared(sql);
    if (!stmt) return std::unexpected(stmt.error());
    Statement* s = *stmt;
    FbApi& api = *api_;
    auto execute = FB_FN(isc_dsql_execute);
    if (!execute) return std::unexpected(execute.error());

    XSQLDA* in = s->in();
    // Checked before the loop below, which writes one in->sqlvar entry per parameter.
    if (static_cast<std::size_t>(in->sqld) != params.size())
        return std::unexpected(DbError::other("the query takes " + std::to_string(in->sqld) + " parameters, not " +
                                              std::to_string(params.size())));
    std::vector<std::string> encoded;
    ISC_SHORT not_null = 0;
    // The sqldata pointers lead into these strings. Without the reservation the vector could grow
    // and move them, and the pointers set earlier would no longer hold.
    encoded.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        encoded.push_back(utf8_to_win1250(params[i]));
        if (encoded.back().size() > 32767) return std::unexpected(DbError::other("a query parameter is too long"));
        XSQLVAR& v = in->sqlvar[i];
        // Replaces the described type: every parameter goes as text and the server converts it to
        // what the query needs. The added 1 marks the value as nullable, so that sqlind is read.
        v.sqltype = SQL_TEXT + 1;
        v.sqlsubtype = 0;
        v.sqlscale = 0;
        v.sqllen = static_cast<ISC_SHORT>(encoded.back().size());
        v.sqldata = encoded.back().data();
        // One indicator serves all parameters. It stays 0, so a NULL cannot be passed this way.
        v.sqlind = &not_null;
    }
    if ((*execute)(status_.get(), &tr_, &s->handle, DIALECT, params.empty() ? nullptr : in)) {
        DbError e = status_error();
        rollback_retaining();
        return std::unexpected(e);
    }
    s->has_cursor = true;
    // The cursor keeps plain pointers to this connection and its statement, so the connection must
    // be neither moved nor destroyed while the cursor is in use.
    return DbCursor(this, s);
}

// --- fetching -----------------------------------------------------------------------------------

DbCursor::DbCursor(DbCursor&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), row_(std::move(o.row_)), done_(o.done_) {
    // Leaves the source with nothing to finish, so its destructor does not close the cursor now
    // held here.
    o.conn_ = nullptr;
    o.stmt_ = nullptr;
}

DbCursor::~DbCursor() { finish(); }

// Can be called repeatedly: the first call clears stmt_ and later ones return early. They also do
// so when the connection is already closed, as its statements are gone by then.
void DbCursor::finish() {
    if (!conn_ || !stmt_ || !conn_->api_) return;
    FbApi& api = *conn_->api_;
    // DSQL_close ends only the cursor; the statement stays prepared in the cache for the next run.
    if (stmt_->has_cursor)
        if (auto free_stmt = FB_FN(isc_dsql_free_statement)) (*free_stmt)(conn_->status_.get(), &stmt_->handle, DSQL_close);
    stmt_->has_cursor = false;
    stmt_ = nullptr;
}

static DbStatus read_blob(FbApi& api, DbConnection* conn, ISC_STATUS* st, isc_db_handle* db, isc_tr_handle* tr,
                          ISC_QUAD id, std::string& out) {
    auto open = FB_FN(isc_open_blob);
    auto get = FB_FN(isc_get_segment);
    auto close = FB_FN(isc_close_blob);
    if (!open) return std::unexpected(open.error());
    if (!get) return std::unexpected(get.error());
    if (!close) return std::unexpected(close.error());
    isc_blob_handle blob = 0;
    if ((*open)(st, db, tr, &blob, &id)) return std::unexpected(error_from_status(api, st));
    char buf[SEGMENT];
    for (;;) {
        unsigned short got = 0;
        const ISC_STATUS r = (*get)(st, &blob, &got, sizeof buf, buf);
        // isc_segment is no failure: the segment was larger than the buffer and the rest follows.
        // A segment of 40000 bytes arrives as 16384, 16384 and 7232.
        if (r == 0 || st[1] == isc_segment) {
            out.append(buf, got);
            continue;
        }
        if (st[1] == isc_segstr_eof) break;
        // Taken before the close call below, which overwrites the status vector.
        DbError e = error_from_status(api, st);
        (*close)(st, &blob);
        return std::unexpected(e);
    }
    (*close)(st, &blob);
    return {};
}

DbResult<const DbRow*> DbCursor::next() {
    // After the last row or a failure, further calls keep returning nullptr and do not touch the
    // library.
    if (done_ || !stmt_) return nullptr;
    FbApi& api = *conn_->api_;
    ISC_STATUS* st = conn_->status_.get();
    auto fetch = FB_FN(isc_dsql_fetch);
    if (!fetch) return std::unexpected(fetch.error());
    XSQLDA* out = stmt_->out();
    const ISC_STATUS r = (*fetch)(st, &stmt_->handle, DIALECT, out);
    // 100 is the fetch call's sign for no more rows. The cursor is closed before the work is
    // committed.
    if (r == 100) {
        done_ = true;
        finish();
        conn_->commit_retaining();
        return nullptr;
    }
    if (r != 0) {
        done_ = true;
        // Copied first, because finish() and the rollback both write to the status vector.
        DbError e = error_from_status(api, st);
        finish();
        conn_->rollback_retaining();
        return std::unexpected(e);
    }
    // The row is reused from fetch to fetch, so a returned pointer shows new values after the next
    // call. Only text is cleared for each column; the other fields may hold older values, and kind
    // tells which one counts.
    row_.values.resize(out->sqld);
    for (int i = 0; i < out->sqld; ++i) {
        const XSQLVAR& v = out->sqlvar[i];
        DbValue& val = row_.values[i];
        val.text.clear();
        // The indicator means something only if the nullable bit is set; a negative value then
        // stands for NULL.
        if ((v.sqltype & 1) && *v.sqlind < 0) {
            val.kind = DbValue::Kind::Null;
            continue;
        }
        const char* data = v.sqldata;
        switch (v.sqltype & ~1) {
            case SQL_TEXT:
            case SQL_VARYING: {
                // A CHAR column is taken at its full declared length, so its padding blanks stay
                // in the value.
                std::size_t len = v.sqllen;
                if ((v.sqltype & ~1) == SQL_VARYING) {
                    ISC_USHORT n;
                    // Copied rather than read through a cast pointer, since a char buffer promises
                    // no alignment for wider types. The cases below do the same.
                    std::memcpy(&n, data, 2);
                    len = n;
                    data += 2;
                }
                // Character set OCTETS carries bytes, not text.
                if ((v.sqlsubtype & 0xFF) == 1) {
                    val.kind = DbValue::Kind::Bytes;
                    val.text.assign(data, len);
                } else {
                    val.kind = DbValue::Kind::Text;
                    win1250_append_utf8(val.text, std::string_view(data, len));
                }
                break;
            }
            case SQL_SHORT:
            case SQL_LONG:
            case SQL_INT64: {
                std::int64_t n = 0;
                if ((v.sqltype & ~1) == SQL_SHORT) { ISC_SHORT x; std::memcpy(&x, data, sizeof x); n = x; }
                else if ((v.sqltype & ~1) == SQL_LONG) { ISC_LONG x; std::memcpy(&x, data, sizeof x); n = x; }
                else { ISC_INT64 x; std::memcpy(&x, data, sizeof x); n = x; }
                // A scaled number is stored as an integer with a power of ten: 12345 with scale -2
                // becomes about 123.45. As a double it may lose digits when the integer is very
                // large.
                if (v.sqlscale == 0) {
                    val.kind = DbValue::Kind::Int;
                    val.i = n;
                } else {
                    val.kind = DbValue::Kind::Float;
                    val.f = double(n) * std::pow(10.0, v.sqlscale);
                }
                break;
            }
            case SQL_FLOAT: {
                float x;
                std::memcpy(&x, data, sizeof x);
                val.kind = DbValue::Kind::Float;
                val.f = x;
                break;
            }
            case SQL_DOUBLE:
            case SQL_D_FLOAT: {
                double x;
                std::memcpy(&x, data, sizeof x);
                val.kind = DbValue::Kind::Float;
                val.f = x;
                break;
            }
            case SQL_TIMESTAMP: {
                ISC_TIMESTAMP x;
                std::memcpy(&x, data, sizeof x);
                val.kind = DbValue::Kind::Timestamp;
                civil_from_mjd(x.timestamp_date, val.ts.year, val.ts.month, val.ts.day);
                set_time(val.ts, x.timestamp_time);
                break;
            }
            case SQL_TYPE_DATE: {
                ISC_DATE x;
                std::memcpy(&x, data, sizeof x);
                val.kind = DbValue::Kind::Timestamp;
                // Clears the time left from an earlier row, so that a pure date reads as midnight.
                val.ts = {};
                civil_from_mjd(x, val.ts.year, val.ts.month, val.ts.day);
                break;
            }
            case SQL_TYPE_TIME: {
                ISC_TIME x;
                std::memcpy(&x, data, sizeof x);
                val.kind = DbValue::Kind::Timestamp;
                val.ts = {};
                // A pure time gets 1970-01-01 as its date, so 13:45:30 is written as 1970-01-01
                // 13:45:30.
                val.ts.year = 1970;
                val.ts.month = val.ts.day = 1;
                set_time(val.ts, x);
                break;
            }
            case SQL_BOOLEAN:
                val.kind = DbValue::Kind::Bool;
                val.b = *data != 0;
                break;
            case SQL_BLOB: {
                // The column holds only an identifier. The content is read now, in the same
                // transaction, while the cursor is still on this row.
                ISC_QUAD id;
                std::memcpy(&id, data, sizeof id);
                std::string bytes;
                if (auto b = read_blob(api, conn_, st, &conn_->db_, &conn_->tr_, id, bytes); !b) {
                    done_ = true;
                    finish();
                    conn_->rollback_retaining();
                    return std::unexpected(b.error());
                }
                // Subtype 1 is text and is converted to UTF-8; other subtypes are passed on as raw
                // bytes.
                if (v.sqlsubtype == 1) {
                    val.kind = DbValue::Kind::Text;
                    win1250_append_utf8(val.text, bytes);
                } else {
                    val.kind = DbValue::Kind::Bytes;
                    val.text = std::move(bytes);
                }
                break;
            }
            case SQL_NULL: val.kind = DbValue::Kind::Null; break;
            default:
                // One column of an unknown type ends the whole query; the row decoded so far is
                // not handed out.
                done_ = true;
                finish();
                conn_->rollback_retaining();
                return std::unexpected(DbError::other("unsupported column type " + std::to_string(v.sqltype & ~1)));
        }
    }
    return &row_;
}

DbResult<bool> DbCursor::next_into(DbRow& row) {
    auto r = next();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return false;
    // Exchanges the two vectors without copying any values. The next fetch then refills the
    // storage the caller gave back.
    std::swap(row.values, row_.values);
    return true;
}

// --- probes -------------------------------------------------------------------------------------

DbResult<std::optional<std::string>> read_db_charset(DbConnection& conn) {
    auto cur = conn.query("SELECT RDB$CHARACTER_SET_NAME FROM RDB$DATABASE");
    if (!cur) return std::unexpected(cur.error());
    // The outer optional says whether a row has come, the inner one whether its value was NULL, so
    // a NULL in the first row still counts as the first.
    std::optional<std::optional<std::string>> first;
    for (;;) {
        // Reads on to the end although only the first value is kept, because next() commits when
        // it finds no more rows.
        auto row = cur->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto v = (*row)->opt_text(0);
        if (!v) return std::unexpected(v.error());
        if (!first) first = std::move(*v);
    }
    return first.value_or(std::nullopt);
}

}  // namespace orlenta
