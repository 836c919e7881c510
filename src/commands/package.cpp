/*
 * Reports export steps to the pages as events and builds the text of the manifest that describes a
 * finished export. The manifest takes its time stamp from utc_timestamp, which works in plain
 * integer arithmetic and uses no time zone or locale.
 */
#include "commands/package.h"

#include <nlohmann/json.hpp>

namespace orlenta {

void emit_extract_progress(AppHandle& app, std::uint64_t step, std::uint64_t total, std::string_view entity,
                           std::string_view phase, std::optional<std::uint64_t> count) {
    // A missing count is sent as an explicit null, so the payload has the same five keys in every
    // event.
    nlohmann::ordered_json payload{{"step", step},
                                   {"total", total},
                                   {"entity", entity},
                                   {"phase", phase},
                                   {"count", count ? nlohmann::ordered_json(*count) : nlohmann::ordered_json(nullptr)}};
    app.emit("extract:progress", payload);
}

std::string utc_timestamp(std::int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    // The clamp above keeps both values non-negative; the truncating divisions below rely on that.
    const std::int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
    // Civil date of a day count (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    // Years are counted from 1 March in 400-year eras of 146097 days, which puts a leap day at the
    // end of its year. Day 11016 gives era 4, yoe 399, doy 365 and mp 11, hence 2000-02-29; the
    // year gains one because January and February belong to the next civil year.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs % 3600 / 60), static_cast<long long>(secs % 60));
    return buf;
}

std::string manifest_text(const Counts& counts, const Marks& marks, const std::string& mode, std::int64_t unix_seconds) {
    nlohmann::ordered_json m;
    m["counts"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : counts) m["counts"][k] = v;
    m["extracted_at"] = utc_timestamp(unix_seconds);
    m["high_water_marks"] = nlohmann::ordered_json::object();
    // A mark without a value keeps its key and is written as null.
    for (const auto& [k, v] : marks) m["high_water_marks"][k] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    m["mode"] = mode;
    m["schema_version"] = "0.1";
    m["source_db_charset"] = "WIN1250";
    m["source_system"] = "tessavo";
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw.
    return m.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orlenta
