/*
 * Checks the readers that turn parsed JSON into connection, entity and extract settings. Each
 * takes an object by key or an array by position and answers with either the settings or an error
 * text, which is compared word for word. The extract settings nest the other two, and a refusal
 * from the nested connection comes out unchanged.
 */
#include <gtest/gtest.h>

#include "commands/records.h"
#include "support/json_input.h"

using namespace orlenta;
using orlenta::test::conn_error;
using orlenta::test::doc;

TEST(ConnConfigReader, ReadsObjectAndArrayForms) {
    // The unknown key "extra" is ignored and an empty host is accepted.
    auto c = read_conn_config(doc(
        R"({"host":"","fbclient_path":"libfbclient.so.2","port":3050,"db_path":"/d/x.fdb","user":"SYSDBA","pass":" p ","extra":[1]})"));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->fbclient_path, "libfbclient.so.2");
    EXPECT_EQ(c->host, "");
    EXPECT_EQ(c->port, 3050);
    EXPECT_EQ(c->pass, " p ");  // taken unchanged

    // By position the port is the third element. 65535 is the largest u16, so it passes where
    // 65536 is refused.
    auto a = read_conn_config(doc(R"(["f","h",65535,"d","u","p"])"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->port, 65535);
}

// A bad value or a repeated key is reported before absent fields: a lone "fbclient_path":5 gives
// the type error, although five other fields are missing too. Arrays have to hold exactly six
// elements, and a shorter one gets a different text from a longer one.
TEST(ConnConfigReader, RefusalsNameTheProblem) {
    // Everything but the port, without braces, so that each case can append a port of its own or
    // none.
    const std::string full = R"("fbclient_path":"f","host":"h","db_path":"d","user":"u","pass":"p")";
    struct Case {
        std::string json;
        std::string message;
    } cases[] = {
        {"{" + full + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
        {"{" + full + R"(,"port":-1})", "invalid value: integer `-1`, expected u16"},
        {"{" + full + R"(,"port":3050.5})", "invalid type: floating point `3050.5`, expected u16"},
        {"{" + full + R"(,"port":"3050"})", "invalid type: string \"3050\", expected u16"},
        {"{" + full + R"(,"port":null})", "invalid type: null, expected u16"},
        {"{" + full + "}", "missing field `port`"},
        {R"({"port":1,"host":"a","host":"b"})", "duplicate field `host`"},
        {R"({"port":1})", "missing field `fbclient_path`"},
        {R"({"fbclient_path":5})", "invalid type: integer `5`, expected a string"},
        // The system would take a path only up to its NUL and act on another file.
        {R"({"fbclient_path":"/opt/fb/lib\u0000.so"})",
         "invalid value: string \"/opt/fb/lib\\u{0}.so\", expected a path without NUL characters"},
        {R"({"db_path":"/d/x.fdb\u0000"})",
         "invalid value: string \"/d/x.fdb\\u{0}\", expected a path without NUL characters"},
        {R"(["f","h",1,"d","u"])", "invalid length 5, expected struct ConnConfig with 6 elements"},
        {R"(["f","h",1,"d","u","p","x"])", "invalid length 7, expected fewer elements in array"},
        {R"("conn")", "invalid type: string \"conn\", expected struct ConnConfig"},
        {"null", "invalid type: null, expected struct ConnConfig"},
        {"true", "invalid type: boolean `true`, expected struct ConnConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(conn_error(c.json), c.message) << c.json;
}

TEST(EntitiesReader, RequiresTheFirstFiveAndDefaultsTheRest) {
    // "item_dosing" is absent and reads as false; the unknown key "x" is ignored even though its
    // value is no boolean.
    auto e = read_entities(doc(R"({"lookups":true,"customers":false,"animals":true,"visits":true,"price_items":true,"stock":true,"x":1})"));
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->get("lookups"));
    EXPECT_FALSE(e->get("customers"));
    EXPECT_TRUE(e->get("stock"));
    EXPECT_FALSE(e->get("item_dosing"));

    auto missing = read_entities(doc(R"({"lookups":true,"customers":true,"animals":true,"price_items":true})"));
    EXPECT_EQ(missing.error(), "missing field `visits`");

    // Five elements are enough by position too, and the flags after them stay false.
    auto pos = read_entities(doc("[true,true,true,true,true]"));
    ASSERT_TRUE(pos);
    EXPECT_FALSE(pos->get("treatments"));
    // The text names all 22 flags, although only the first five are required.
    EXPECT_EQ(read_entities(doc("[true,true,true,true]")).error(),
              "invalid length 4, expected struct Entities with 22 elements");
    // An optional flag may be left out, but null does not count as left out.
    EXPECT_EQ(read_entities(doc(R"({"lookups":true,"customers":true,"animals":true,"visits":true,"price_items":true,"stock":null})")).error(),
              "invalid type: null, expected a boolean");
}

TEST(ExtractConfigReader, DefaultsAndRefusals) {
    const std::string conn = R"({"fbclient_path":"f","host":"h","port":1,"db_path":"d","user":"u","pass":"p"})";
    const std::string ents = R"({"lookups":true,"customers":true,"animals":true,"visits":true,"price_items":true})";
    // The smallest set of keys that is accepted, kept without braces so that a case can add one
    // more key.
    const std::string base = R"("conn":)" + conn + R"(,"output_dir":"/o","mode":"full","entities":)" + ents + R"(,"include_photos":false)";

    auto ok = read_extract_config(doc("{" + base + "}"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->include_attachments);
    EXPECT_FALSE(ok->high_water.has_value());

    auto hw = read_extract_config(doc("{" + base + R"(,"high_water":{"visits":"2024-01-01 00:00:00"}})"));
    ASSERT_TRUE(hw) << hw.error();
    EXPECT_EQ(hw->high_water->at("visits"), "2024-01-01 00:00:00");
    // Here null means the same as no key, unlike for the flag below.
    EXPECT_FALSE(read_extract_config(doc("{" + base + R"(,"high_water":null})"))->high_water.has_value());

    EXPECT_EQ(read_extract_config(doc("{" + base + R"(,"include_attachments":null})")).error(),
              "invalid type: null, expected a boolean");
    // Null is allowed for the whole map but not for a mark inside it.
    EXPECT_EQ(read_extract_config(doc("{" + base + R"(,"high_water":{"visits":null}})")).error(),
              "invalid type: null, expected a string");
    // The object form may omit high_water, the array form may not: these six elements lack only
    // that one, and the null added below makes them seven.
    EXPECT_EQ(read_extract_config(doc("[" + conn + R"(,"/o","full",)" + ents + ",true,false]")).error(),
              "invalid length 6, expected struct ExtractConfig with 7 elements");
    auto seven = read_extract_config(doc("[" + conn + R"(,"/o","incremental",)" + ents + ",true,false,null]"));
    ASSERT_TRUE(seven) << seven.error();
    EXPECT_EQ(seven->mode, "incremental");
    // The nested connection is refused before the absent output_dir and the other missing keys are
    // noticed.
    EXPECT_EQ(read_extract_config(doc(R"({"conn":{"port":1}})")).error(), "missing field `fbclient_path`");
    EXPECT_EQ(read_extract_config(doc("[" + conn + R"(,"/tmp/pkg\u0000/x","full",)" + ents + ",true,false,null]")).error(),
              "invalid value: string \"/tmp/pkg\\u{0}/x\", expected a path without NUL characters");
}
