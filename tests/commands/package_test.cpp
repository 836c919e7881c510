/*
 * Pins the exact text of the package manifest and of the progress events, so that a change in key
 * order, spacing or null handling fails a comparison. Both tests compare whole strings: one builds
 * the manifest from maps in memory, the other reads back what a fake app caught.
 */
#include <gtest/gtest.h>

#include "commands/package.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"

using namespace orlenta;

TEST(Manifest, TextAndTime) {
    // The keys stand out of order here and come out sorted.
    Counts counts{{"visits", 3}, {"customer_prices", 2}, {"customers", 5}, {"lookups", 9}};
    // An entity without a mark is written as null, while "lookups", which has no entry at all, is
    // left out.
    Marks marks{{"visits", std::string("2024-05-17 09:41:07")}, {"customer_prices", std::nullopt}, {"customers", std::nullopt}};
    EXPECT_EQ(manifest_text(counts, marks, "full", 1709251199),  // 2024-02-29 23:59:59 UTC
              "{\n"
              "  \"counts\": {\n"
              "    \"customer_prices\": 2,\n"
              "    \"customers\": 5,\n"
              "    \"lookups\": 9,\n"
              "    \"visits\": 3\n"
              "  },\n"
              "  \"extracted_at\": \"2024-02-29T23:59:59Z\",\n"
              "  \"high_water_marks\": {\n"
              "    \"customer_prices\": null,\n"
              "    \"customers\": null,\n"
              "    \"visits\": \"2024-05-17 09:41:07\"\n"
              "  },\n"
              "  \"mode\": \"full\",\n"
              "  \"schema_version\": \"0.1\",\n"
              "  \"source_db_charset\": \"WIN1250\",\n"
              "  \"source_system\": \"tessavo\"\n"
              "}");
    EXPECT_NE(manifest_text({}, {}, "x", 0).find("\"counts\": {},\n"), std::string::npos);
    // Times before the epoch are clamped to it.
    EXPECT_EQ(utc_timestamp(-5), "1970-01-01T00:00:00Z");
    // 2000 is a leap year, as a century divisible by 400.
    EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(utc_timestamp(253402300799), "9999-12-31T23:59:59Z");
}

TEST(Progress, PayloadKeysInOrder) {
    test::FakeApp app;
    // Step 2 goes first to show that events keep the order of the calls, not of the steps.
    emit_extract_progress(app, 2, 3, "visits", "done", 7);
    emit_extract_progress(app, 1, 3, "lookups", "start", std::nullopt);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[0].first, "extract:progress");
    EXPECT_EQ(app.events[0].second.dump(), R"({"step":2,"total":3,"entity":"visits","phase":"done","count":7})");
    EXPECT_EQ(app.events[1].second.dump(), R"({"step":1,"total":3,"entity":"lookups","phase":"start","count":null})");
}
