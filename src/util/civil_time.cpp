/*
 * Converts a strictly checked date and time text to Unix seconds by plain integer arithmetic. The
 * parser reads the fields at fixed positions, checks separators and ranges, reads the optional
 * fraction and the zone, and gets the day count from days_from_civil.
 */
#include "util/civil_time.h"

#include <cctype>

namespace orlenta {

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // January and February count to the year before, which puts the leap day at the end of the
    // year. For 1970-01-01 the year is 1969, era 4, year of era 369, day of year 306 and day of
    // era 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down; year -1
    // belongs to era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

namespace {

// `n` digits at `at`, or nothing.
std::optional<int> digits(std::string_view t, std::size_t at, std::size_t n) {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
        v = v * 10 + (t[i] - '0');
    }
    return v;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view t) {
    const auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    const auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Reading the seconds succeeded, so the text has at least 19 characters and these positions
    // exist.
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into the table. Second 60 is allowed for
    // leap seconds and yields the same value as the first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 ||
        *day > month_days[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0) || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        ++at;
        const std::size_t first = at;
        while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
        // A point must be followed by at least one digit.
        if (at == first) return std::nullopt;
    }
    std::int64_t offset = 0;
    const std::string_view zone = t.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (zone[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 04:00 at +01:00 loses 3600 seconds and becomes 03:00.
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace orlenta
