/*
 * Feeds literal JSON texts to the parser and checks the values and the exact error wording that
 * come back. The tests share no state. They cover repeated members, text after the value, the
 * nesting limit and the shortening of long quoted input.
 */
#include <gtest/gtest.h>

#include "commands/records.h"
#include "support/json_input.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/text.h"

using namespace orlenta;
using orlenta::test::conn_error;
using orlenta::test::doc;

TEST(JsonDoc, KeepsMembersInOrderWithDuplicates) {
    auto v = doc(R"({"b":1,"a":2,"b":3})");
    ASSERT_EQ(v.members().size(), 3u);
    EXPECT_EQ(v.members()[0].first, "b");
    EXPECT_EQ(v.members()[2].second.as_uint(), 3u);
    // Turning the document into plain JSON folds the two "b" members: the later value 3 wins, but
    // the key stays at the first one's place, before "a".
    EXPECT_EQ(v.to_json().dump(), R"({"b":3,"a":2})");
}

TEST(JsonDoc, RefusesTrailingTextButNotWhiteSpace) {
    EXPECT_TRUE(parse_json("{} \n\t"));
    EXPECT_FALSE(parse_json("{} x"));
    EXPECT_FALSE(parse_json("{\"a\":"));
}

TEST(JsonDoc, RefusesNestingBeyondItsLimitWithItsOwnText) {
    // Depth counts containers only: arrays(2) is [[]] and objects(2) is {"a":{"a":1}}, whose
    // innermost 1 adds no level.
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
        return s + "1" + std::string(depth, '}');
    };
    EXPECT_TRUE(parse_json(arrays(MAX_JSON_DEPTH)));
    EXPECT_TRUE(parse_json(objects(MAX_JSON_DEPTH)));
    // Deep enough to exhaust a thread's stack where a parsed value is freed level by level.
    for (const std::string& text : {arrays(MAX_JSON_DEPTH + 1), objects(MAX_JSON_DEPTH + 1), arrays(1'000'000),
                                    R"({"cfg":)" + objects(100'000) + "}"}) {
        auto r = parse_json(text);
        ASSERT_FALSE(r) << text.size();
        // The number is spelled out here while the inputs follow MAX_JSON_DEPTH, so a new limit
        // needs this text changed too.
        EXPECT_EQ(r.error(), "recursion limit exceeded: more than 512 levels of nesting");
    }
}

TEST(JsonDoc, MessagesCutLongOutsideTexts) {
    const std::string long_text(5000, '9');
    EXPECT_EQ(conn_error(R"({"port":")" + long_text + R"("})"),
              "invalid type: string \"" + std::string(1000, '9') + "\u2026\", expected u16");
    // The parser's own message quotes what it last read.
    auto broken = parse_json("\"" + long_text + "\x01\"");
    ASSERT_FALSE(broken);
    EXPECT_LT(broken.error().size(), 1100u);
    EXPECT_NE(broken.error().find("invalid string: control character U+0001"), std::string::npos) << broken.error();
    // The ellipsis is one character but three bytes in UTF-8, hence the last three bytes.
    EXPECT_EQ(broken.error().substr(broken.error().size() - 3), "\u2026");

    struct Case {
        std::string text;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc\u2026"},
        {"\u0105\u0107\u0119z", 2, "\u0105\u0107\u2026"},  // characters, not bytes
        {"\x80\x80\x80\x80", 2, "\x80\x80\u2026"},         // stray bytes count one each
        {"\xC4", 1, "\xC4"},                               // a cut-off character at the end
    };
    for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, c.max), c.cut) << c.text;
}
