/*
 * Checks that RFC 3339 text becomes whole seconds since 1970, and that malformed text gives no
 * value.
 */
#include <gtest/gtest.h>

#include "util/civil_time.h"

using namespace orlenta;

TEST(CivilTime, ReadsRfc3339TimesAndNothingElse) {
    // An offset is subtracted: 22:30 at -04:30 on the 13th is 03:00 UTC on the 14th. A fraction is
    // dropped, not rounded, so .999 changes nothing. -1 is a real time, one second before 1970, so
    // failure needs the empty optional.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-14T03:00:00Z", 1797217200},
        {"2026-12-14T03:00:00.999Z", 1797217200},
        {"2026-12-14t04:00:00+01:00", 1797217200},
        {"2026-12-13T22:30:00-04:30", 1797217200},
        {"2024-02-29T00:00:00z", 1709164800},
        {"1969-12-31T23:59:59Z", -1},
        // Without a zone, with a blank for the T, out of range, cut short or with more after it.
        {"2026-12-14T03:00:00", std::nullopt},
        {"2026-12-14 03:00:00Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-14T24:00:00Z", std::nullopt},
        {"2026-12-14T03:00:00.Z", std::nullopt},
        {"2026-12-14T03:00:00+1:00", std::nullopt},
        {"2026-12-14T03:00:00Z ", std::nullopt},
        {"+026-12-14T03:00:00Z", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(rfc3339_unix_seconds(text), seconds) << text;
}
