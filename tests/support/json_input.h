#pragma once
// JSON documents from a test's text, for the tests of the readers.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/records.h"
#include "util/json_doc.h"

namespace orlenta::test {

inline JsonValue doc(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
    return v ? *v : JsonValue{};
}

inline std::string conn_error(std::string_view text) {
    auto r = read_conn_config(doc(text));
    return r ? "ok" : r.error();
}

}  // namespace orlenta::test
