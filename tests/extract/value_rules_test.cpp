/*
 * Tables of inputs and results for the small text rules the mappers build on: trimming,
 * timestamps, flags, joined keys, file names and the running maximum of change times. What they
 * mainly pin down is the difference between no value and an empty text, since the rules treat the
 * two differently.
 */
#include <gtest/gtest.h>

#include "extract/value_rules.h"

using namespace orlenta;

namespace {
const OptText none = std::nullopt;
// Returns the optional type, so t("") is a present, empty text and not the same as none.
OptText t(const char* s) { return std::string(s); }
}  // namespace

TEST(ValueRules, TrimOpt) {
    // A text of nothing but blanks becomes none, never an empty text. Blanks outside ASCII count
    // as well, while those inside the text stay.
    struct Case { OptText in, out; } cases[] = {
        {none, none}, {t(""), none}, {t("   \t"), none}, {t("\xC2\xA0\xE3\x80\x80"), none},
        {t("  a  b "), t("a  b")}, {t("\xE2\x80\x83x\xE2\x80\xA8"), t("x")},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_opt(c.in), c.out) << c.in.value_or("<none>");
}

TEST(ValueRules, TimestampsAndChangeTimes) {
    // The text is cut at the dot and trimmed on both sides, and the change time then turns the
    // first blank into a T. With two blanks the second one stays, giving "T 14:07:09". A lone ".5"
    // leaves an empty text, not none.
    struct Case { OptText in, ts, changed; } cases[] = {
        {t("2024-03-05 14:07:09.1230"), t("2024-03-05 14:07:09"), t("2024-03-05T14:07:09")},
        {t("  2024-03-05 14:07:09.1230 "), t("2024-03-05 14:07:09"), t("2024-03-05T14:07:09")},
        {t("2024-03-05"), t("2024-03-05"), t("2024-03-05")},
        {t("2024-03-05 14:07:09 .5"), t("2024-03-05 14:07:09"), t("2024-03-05T14:07:09")},
        {t("2024-03-05  14:07:09"), t("2024-03-05  14:07:09"), t("2024-03-05T 14:07:09")},
        {t(".5"), t(""), t("")},
        {t("  "), none, none},
        {none, none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_timestamp(c.in), c.ts) << c.in.value_or("<none>");
        EXPECT_EQ(changed_at_text(c.in), c.changed) << c.in.value_or("<none>");
    }
}

TEST(ValueRules, JoinDateTime) {
    // The date decides whether there is a result; a missing or blank time becomes midnight.
    // Neither part is checked: a time of ".5" is cut to nothing after the T, and a date that
    // already holds a time is kept whole.
    struct Case { OptText date, time, out; } cases[] = {
        {t("2024-03-05"), t("14:07:09.000"), t("2024-03-05T14:07:09")},
        {t("2024-03-05"), none, t("2024-03-05T00:00:00")},
        {t("2024-03-05"), t("  "), t("2024-03-05T00:00:00")},
        {none, t("14:07:09"), none},
        {t(" "), t("14:07:09"), none},
        {t(" 2024-03-05 "), t(" 9:05 "), t("2024-03-05T9:05")},
        {t("2024-03-05"), t(".5"), t("2024-03-05T")},
        {t("2024-03-05 10:00:00"), t("11:00:00"), t("2024-03-05 10:00:00T11:00:00")},
    };
    for (const auto& c : cases) EXPECT_EQ(join_date_time(c.date, c.time), c.out);
}

TEST(ValueRules, ParseFlag) {
    // The whole trimmed word must match, in either case, so TN and YES are unknown and give no
    // value instead of false.
    for (const char* s : {"TAK", " tak ", "Tak", "t", "y", "1", "T", "Y"}) EXPECT_EQ(parse_flag(t(s)), true) << s;
    for (const char* s : {"NIE", "nie", " f", "n", "0", "F", "N"}) EXPECT_EQ(parse_flag(t(s)), false) << s;
    for (const char* s : {"YES", "NO", "TRUE", "2", "TN", "", "  ", "ż"}) EXPECT_EQ(parse_flag(t(s)), std::nullopt) << s;
    EXPECT_EQ(parse_flag(none), std::nullopt);
}

TEST(ValueRules, DashStemAndExtension) {
    EXPECT_EQ(join_with_dash(t("12"), t("3")), "12-3");
    // A missing side counts as empty, so there is a result even when both are missing.
    EXPECT_EQ(join_with_dash(t("12"), none), "12-");
    EXPECT_EQ(join_with_dash(none, none), "-");
    EXPECT_EQ(join_with_dash(t(" 1 "), t("2")), " 1 -2");

    EXPECT_EQ(safe_file_stem("123"), "123");
    EXPECT_EQ(safe_file_stem("a-b/c"), "a_b_c");
    // One underscore replaces one letter, though each of these letters takes two bytes in UTF-8.
    EXPECT_EQ(safe_file_stem("Łódź"), "__d_");
    EXPECT_EQ(safe_file_stem(""), "");

    // Both kinds of slash end a folder name, so the dot in /x.d/plik does not count. With no dot,
    // or nothing after the last one, the answer is bin; letter case is kept.
    struct Case { const char* path; const char* ext; } cases[] = {
        {"C:\\Skany\\skan.PDF", "PDF"}, {"/x/a.tar.gz", "gz"}, {"/x.d/plik", "bin"}, {"/x/plik.", "bin"},
        {"/home/.profile", "profile"}, {"C:\\Skany\\", "bin"}, {"", "bin"}, {"C:\\a.b/c\\d.jpg", "jpg"},
        {"photo.JPEG", "JPEG"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
}

TEST(ValueRules, KeepMaxMark) {
    OptText mark;
    // Marks compare as text, which for this fixed format is also the order in time. A later none
    // does not clear the mark.
    for (OptText c : {none, t("2024-01-02 10:00:00"), t("2024-01-01 23:59:59"), t("2024-01-02 10:00:00"), none})
        keep_max_mark(mark, c);
    EXPECT_EQ(mark, t("2024-01-02 10:00:00"));

    OptText empty_first;
    // An empty text is taken as a first mark, and then gives way to any longer text.
    keep_max_mark(empty_first, t(""));
    EXPECT_EQ(empty_first, t(""));
    keep_max_mark(empty_first, t("2024-01-01 00:00:00"));
    EXPECT_EQ(empty_first, t("2024-01-01 00:00:00"));
    keep_max_mark(empty_first, t("2024-01-01 00:00:00.5"));  // a text is greater than its prefix
    EXPECT_EQ(empty_first, t("2024-01-01 00:00:00.5"));

    OptText untouched;
    keep_max_mark(untouched, none);
    EXPECT_FALSE(untouched);
}
