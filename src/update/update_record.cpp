/*
 * Keeps the small update record in update.json between runs and turns a failed check into the
 * shown status. Each recording function loads the record, changes its own part and writes the
 * whole file back, so the other fields survive. Loading reports no errors: a missing, oversized or
 * malformed file gives an empty record, and a failed write is ignored. The stored times decide
 * whether a failure shows as offline or as an error.
 */
#include "update/update_record.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "update/update_platform.h"
#include "update/update_status.h"
#include "util/file_io.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

// Far above any real record; a larger file is refused as unreadable.
constexpr std::size_t UPDATE_FILE_LIMIT = 64 * 1024;

// A negative number or another type is an error, which makes persisted_from_text discard the whole
// record and not just this field.
Result<std::optional<std::uint64_t>> optional_u64(const JsonValue& v) {
    if (v.is_null()) return std::optional<std::uint64_t>{};
    if (v.kind() == JsonValue::Kind::UInt) return std::optional<std::uint64_t>(v.as_uint());
    if (v.kind() == JsonValue::Kind::Int && v.as_int() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.as_int()));
    return fail(jr::invalid_type(v, "u64"));
}

Result<StartupAttempt> read_attempt(const JsonValue& v) {
    return jr::record<StartupAttempt>(v, "StartupAttempt",
                                      {jr::field(std::string_view("version"), &StartupAttempt::version, jr::text),
                                       jr::field(std::string_view("from"), &StartupAttempt::from, jr::text)});
}

Result<std::optional<StartupAttempt>> optional_attempt(const JsonValue& v) {
    if (v.is_null()) return std::optional<StartupAttempt>{};
    auto a = read_attempt(v);
    if (!a) return fail(a.error());
    return std::optional<StartupAttempt>(std::move(*a));
}

}  // namespace

std::uint64_t now_ms() {
    const std::int64_t ms = update_platform().clock->unix_ms();
    // A clock set before 1970 gives 0; the cast alone would turn a negative time into a huge one.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::filesystem::path> update_json_path(AppHandle& app) {
    auto dir = app.app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "update.json";
}

Persisted persisted_from_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return {};
    // Absent fields are allowed and stay empty, but a field of the wrong type loses everything: a
    // bad startup_attempt also clears last_success_ms.
    auto record = jr::record<Persisted>(
        *value, "Persisted",
        {jr::field(std::string_view("last_success_ms"), &Persisted::last_success_ms, optional_u64, false),
         jr::field(std::string_view("tracking_since_ms"), &Persisted::tracking_since_ms, optional_u64, false),
         jr::field(std::string_view("startup_attempt"), &Persisted::startup_attempt, optional_attempt, false)});
    return record ? std::move(*record) : Persisted{};
}

std::string persisted_to_text(const Persisted& r) {
    nlohmann::ordered_json j;
    j["last_success_ms"] = r.last_success_ms ? nlohmann::ordered_json(*r.last_success_ms) : nlohmann::ordered_json(nullptr);
    j["tracking_since_ms"] =
        r.tracking_since_ms ? nlohmann::ordered_json(*r.tracking_since_ms) : nlohmann::ordered_json(nullptr);
    if (r.startup_attempt)
        j["startup_attempt"] = nlohmann::ordered_json{{"version", r.startup_attempt->version}, {"from", r.startup_attempt->from}};
    else
        j["startup_attempt"] = nullptr;
    // The replace handler puts the replacement character where a version text holds invalid UTF-8;
    // the library's default handler would throw.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Persisted load_persisted(AppHandle& app) {
    auto path = update_json_path(app);
    if (!path) return {};
    auto bytes = read_file_bounded(*path, UPDATE_FILE_LIMIT);
    if (!bytes) return {};
    return persisted_from_text(*bytes);
}

void save_persisted(AppHandle& app, const Persisted& record) {
    auto path = update_json_path(app);
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    (void)write_file_whole(*path, persisted_to_text(record), 0600);
}

void record_check_success(AppHandle& app, std::uint64_t time_ms) {
    Persisted r = load_persisted(app);
    r.last_success_ms = time_ms;
    save_persisted(app, r);
}

void record_check_failure(AppHandle& app, std::string_view cause) {
    const std::uint64_t now = now_ms();
    const Persisted r = load_persisted(app);
    // The week counts from the last answer or, if there has been none, from the first failure,
    // which is stored below as tracking_since_ms. At that first failure the base equals now, so it
    // is not over a week.
    std::optional<std::uint64_t> base = r.last_success_ms ? r.last_success_ms : r.tracking_since_ms;
    if (!base) {
        Persisted again = r;
        again.tracking_since_ms = now;
        save_persisted(app, again);
        base = now;
    }
    // A clock set back before the last answer is not "over a week".
    const bool over_week =
        now > *base && now - *base > static_cast<std::uint64_t>(UPDATE_CHECK_WEEK_MS);
    const std::optional<std::string> pending = pending_update_version();
    change_update_status(app, [&](UpdateStatus& s) {
        // A finished download outweighs the failure: the state is ready with its version, and only
        // the message tells of the failed check.
        if (pending) {
            s.state = "ready";
            s.available = pending;
        } else {
            s.state = over_week ? "error" : "offline";
        }
        s.message = over_week ? fill_placeholder("Od ponad tygodnia nie mogę sprawdzić aktualizacji: {}", cause)
                              : std::string("Nie mogę teraz sprawdzić aktualizacji.");
    });
}

void record_startup_attempt(AppHandle& app, const std::string& version, const std::string& from) {
    Persisted r = load_persisted(app);
    r.startup_attempt = StartupAttempt{version, from};
    save_persisted(app, r);
}

// Both versions must match for a repeat. After 1.3.0 was tried from 1.2.0, a start of 1.2.0 skips
// it, while a program at 1.2.1 may try it again. With no stored attempt the answer is true.
bool startup_attempt_differs(const std::optional<StartupAttempt>& stored, std::string_view version) {
    return !(stored && stored->version == version && stored->from == UPDATE_CURRENT_VERSION);
}

}  // namespace orlenta
