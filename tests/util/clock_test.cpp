/*
 * Checks that the system clock's local hour follows a change of TZ within the running process.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace orlenta;

TEST(SystemClock, TheLocalHourFollowsTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto utc = system_clock().local_hour();
    ::setenv("TZ", "UTC-3", 1);  // three hours east
    ::tzset();
    const auto east = system_clock().local_hour();
    saved ? (void)::setenv("TZ", saved->c_str(), 1) : (void)::unsetenv("TZ");
    ::tzset();
    ASSERT_TRUE(utc && east);
    // The remainder wraps past midnight: 22 in UTC is 1 in the east.
    EXPECT_EQ(*east, (*utc + 3) % 24);
}
