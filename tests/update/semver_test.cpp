/*
 * Checks that version text is read strictly and that parsed versions sort in one fixed order, by
 * comparing neighbours in an ascending list and by feeding in malformed text.
 */
#include <gtest/gtest.h>

#include "update/semver.h"

namespace orlenta {
namespace {

// Build metadata takes part in the order here: 0.3.0 < 0.3.0+1 < 0.3.0+2 < 0.3.0+10 < 0.3.0+a,
// with numeric parts compared as numbers.
TEST(SemVer, OrderFollowsSemanticVersioning) {
    // Each is lower than the next.
    const std::vector<std::string> ascending = {
        "0.2.9",          "0.3.0-alpha",   "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta.2", "0.3.0-beta.11",
        "0.3.0-rc.1",     "0.3.0",         "0.3.0+1",       "0.3.0+2",          "0.3.0+10",     "0.3.0+a",
        "0.3.1",          "0.10.0",        "1.0.0",         "18446744073709551615.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(a->text(), ascending[i]);
    }
}

TEST(SemVer, ReadingIsStrict) {
    // 18446744073709551616 is 2^64, one more than the largest part the list above accepts.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                            "1.2.3-a_b", " 1.2.3", "v1.2.3", "18446744073709551616.0.0", "1.2.x"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // Leading zeros, refused in the pre-release part "-01", are allowed after the plus.
    EXPECT_TRUE(parse_semver("1.2.3-0.a-b+001.x"));
    auto v = parse_announced_version("vv1.2.3");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text(), "1.2.3");
}

}  // namespace
}  // namespace orlenta
