#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/upload_records.h"

using namespace orlenta;

namespace {

// What a chunk carried for a line before the writer existed: the parsed document turned into a
// byte-ordered tree and written out.
std::string tree_form(std::string_view line) {
    auto value = parse_json(line);
    EXPECT_TRUE(value) << line;
    if (!value) return {};
    return sorted_json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(std::string_view line) {
    RecordWriter w;
    ChunkRecords chunk;
    auto st = w.add(line, chunk);
    EXPECT_TRUE(st) << line << ": " << (st ? "" : st.error());
    EXPECT_EQ(chunk.count, 1u);
    return chunk.text;
}

}  // namespace

TEST(UploadRecords, WritesEveryLineAsTheTreeWould) {
    const char* lines[] = {
        // Key order: export order, reversed, nested, keys that are prefixes of others.
        R"({"entity":"customer","source_system":"tessavo","source_id":"7","is_deleted":false,"data":{"b":1,"a":2}})",
        R"({"z":1,"y":{"d":[{"q":1,"p":2},{}],"c":null},"a":[]})",
        R"({"ab":1,"a":2,"":3,"a\u0000":4,"b":5})",
        // Keys compared as bytes after unescaping, not as written.
        R"({"\u0062":1,"a":2,"\u00e9":3,"z":4,"é":5})",
        R"({"Ż":1,"Z":2,"ż":3,"z":4,"😀":5,"\uD83D\uDE00x":6})",
        // Duplicate keys: the last value stays, at the place of its key.
        R"({"a":1,"b":2,"a":3})",
        R"({"a":1,"a":2})",
        R"({"b":{"x":1},"a":0,"b":{"y":2,"y":3}})",
        R"({"b":1,"\u0062":2})",
        // Strings: escapes written as JSON needs them, the rest as UTF-8.
        R"(["\/","\"","\\","\b\f\n\r\t","\u0001\u001f\u007f\u0080","\u00e9\u20ac\ud83d\ude00","ą ż ł","<>&'"])",
        R"({"k":"\u0000 NUL","\t":"tab key"})",
        // Numbers: integers as they are, everything else as a double in its shortest form.
        R"([0,-0,1,-1,1.0,-0.0,0.0,1e5,1E5,1e+5,1e-5,-1.5e-7,1.5,0.1,100000000000000000000,1e300])",
        R"([9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"([1234.56,3.14159265358979323846,5e-324,1.7976931348623157e308,2.2250738585072014e-308,123456789012345678])",
        R"([0.30000000000000004,1e21,1e22,123e-2,10.0,1.00000000000000000001])",
        // Scalars at the top, white space around and inside.
        "  { \"b\" : [ 1 , 2 ] ,\t\"a\" : true }  ",
        "null", "true", "false", "\"text\"", "12", "-3.25", "[]", "{}", "[[[[]]],{}]",
    };
    for (const char* line : lines) EXPECT_EQ(written(line), tree_form(line)) << line;
}

TEST(UploadRecords, QuotesEveryCharacterAsTheTreeWould) {
    // One text per code point (surrogates are not characters), written alone and inside a key.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char esc[8];
        std::string line = "{\"";
        if (cp < 0x10000) {
            std::snprintf(esc, sizeof esc, "\\u%04x", cp);
            line += esc;
        } else {
            std::snprintf(esc, sizeof esc, "\\u%04x", 0xD800 + ((cp - 0x10000) >> 10));
            line += esc;
            std::snprintf(esc, sizeof esc, "\\u%04x", 0xDC00 + ((cp - 0x10000) & 0x3FF));
            line += esc;
        }
        const std::string key = line.substr(2);
        line += "\":\"x" + key + "y\",\"m\":1}";
        ASSERT_EQ(written(line), tree_form(line)) << cp;
    }
}

TEST(UploadRecords, RefusesWhatTheDocumentReaderRefusesWithItsMessage) {
    const std::string deep_ok = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    const std::string too_deep = std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']');
    EXPECT_EQ(written(deep_ok), tree_form(deep_ok));

    const std::string bad[] = {
        "{", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "tru", "01", "1.", "-", "1e", "1e400", "-1e400", "NaN",
        "\"\\ud800\"", "\"\\udc00\"", "\"\\x\"", "\"a\tb\"", "{} {}", "[1] x", "'a'", "{a:1}", "/* */ 1",
        too_deep, std::string("\"\xC3\"", 3), std::string("[\"\xFF\"]"),
    };
    RecordWriter w;
    ChunkRecords chunk;
    ASSERT_TRUE(w.add(R"({"b":1,"a":2})", chunk));
    for (const auto& line : bad) {
        auto expected = parse_json(line);
        ASSERT_FALSE(expected) << line;
        auto st = w.add(line, chunk);
        ASSERT_FALSE(st) << line;
        EXPECT_EQ(st.error(), expected.error()) << line;
        // A refused line leaves the chunk as it was.
        EXPECT_EQ(chunk.text, R"({"a":2,"b":1})");
        EXPECT_EQ(chunk.count, 1u);
    }
    ASSERT_TRUE(w.add("[3]", chunk));
    EXPECT_EQ(chunk.text, R"({"a":2,"b":1},[3])");
    EXPECT_EQ(chunk.count, 2u);
}
