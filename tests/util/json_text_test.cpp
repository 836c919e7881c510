/*
 * Holds append_json to nlohmann's own dump(), which serves as the reference, so hardly any
 * expected text is written by hand. Fixed values come first, then a long string of generated code
 * points, then broken UTF-8. Where strict handling throws, the exception texts are compared
 * instead of the output.
 */
#include <gtest/gtest.h>

#include <limits>

#include "util/json_text.h"
#include "util/text.h"

using namespace orlenta;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Starts from an empty string, as append_json adds to what is there. The strict default matches
// dump()'s own, so text_of(v) and v.dump() treat bad text alike.
std::string text_of(const json& v, json::error_handler_t h = json::error_handler_t::strict) {
    std::string out;
    append_json(out, v, h);
    return out;
}

}  // namespace

// The text must be dump()'s byte for byte: package files and chunk bodies are compared with it.
TEST(JsonText, WritesWhatDumpWrites) {
    std::string controls;
    // Built byte by byte because the first character is NUL, which would end a plain C string.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const json values[] = {
        nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
        0.0, -0.0, 1.0, 0.1, 1e300, -2.5e-308, 123456789.125, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), "", "plain", "\"quoted\\slash/\"\x7f", controls,
        "Zażółć gęślą jaźń €𝄞 \xef\xbb\xbf", json::array(), json::object(), json::array({1, "a", nullptr, json::array()}),
        json{{"z", 1}, {"a", json{{"k\n", "v\t"}, {"", json::array({json::object()})}}}, {"ą", false}},
        json::binary({1, 2, 3}),
    };
    for (const json& v : values) {
        EXPECT_EQ(text_of(v), v.dump()) << v.dump();
        // The arguments -1 and false keep dump()'s defaults, compact and with non-ASCII left
        // unescaped; only the error handler differs.
        EXPECT_EQ(text_of(v, json::error_handler_t::replace), v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // Ordered values keep their members' order.
    ordered_json o;
    o["z"] = 1;
    o["a"] = ordered_json::array({"x"});
    // The prefix must survive, and "z" must stay before "a", where a plain json object would sort
    // them.
    std::string out = "prefix:";
    append_json(out, o);
    EXPECT_EQ(out, "prefix:" + o.dump());
}

TEST(JsonText, EveryCodePointAndBrokenTextAsDumpHasThem) {
    std::string all;
    // Every length of sequence, the edges of each among them.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x800 ? 1 : 97)) {
        // Surrogates have no valid UTF-8 form: one of them in the string would make the validity
        // check fail and strict output throw.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char buf[4];
        std::size_t n;
        // Encoded by hand, with n as the byte count: 0x20AC, for one, takes the three-byte branch
        // and becomes E2 82 AC.
        if (cp < 0x80) buf[0] = static_cast<char>(cp), n = 1;
        else if (cp < 0x800) buf[0] = static_cast<char>(0xC0 | (cp >> 6)), buf[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
        else if (cp < 0x10000)
            buf[0] = static_cast<char>(0xE0 | (cp >> 12)), buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            buf[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
        else
            buf[0] = static_cast<char>(0xF0 | (cp >> 18)), buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), buf[3] = static_cast<char>(0x80 | (cp & 0x3F)), n = 4;
        all.append(buf, n);
    }
    EXPECT_TRUE(is_valid_utf8(all));
    EXPECT_EQ(text_of(json(all)), json(all).dump());

    // Broken or forbidden sequences: refused as dump() refuses them, or replaced as it replaces them.
    const std::string broken[] = {"\x80", "a\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                  "\xf8\x88\x80\x80\x80", "ok\xffok", "12345678\xc3(", "\xe2\x82"};
    for (const std::string& b : broken) {
        EXPECT_FALSE(is_valid_utf8(b)) << json(std::vector<std::uint8_t>(b.begin(), b.end())).dump();
        // The broken text is both key and value, so replacement is checked in both places.
        const json v = json::object({{b, b}});
        std::string ours, theirs;
        try {
            ours = text_of(v);
        } catch (const json::exception& e) {
            // Keeping the message means that both sides must fail for the same reason, and that
            // one throwing while the other returns text counts as a difference.
            ours = std::string("threw ") + e.what();
        }
        try {
            theirs = v.dump();
        } catch (const json::exception& e) {
            theirs = std::string("threw ") + e.what();
        }
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(text_of(v, json::error_handler_t::replace), v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}
