#pragma once
// Calendar times written as text, read into Unix seconds without the C library's time zone state.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orlenta {

// Days since 1970-01-01 in the proleptic Gregorian calendar (years counted from March, eras of
// 400 years); the fields are not range-checked.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// An RFC 3339 time, such as "2026-12-14T03:00:00Z" or "2026-12-14T04:00:00.250+01:00" (a
// fraction of a second is dropped), as Unix seconds; nothing for any other text.
std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text);

}  // namespace orlenta
