#include <gtest/gtest.h>

#include "cloud/stored.h"

using namespace orlenta;

TEST(StoredFile, ReadsWhatItCanAndRefusesTheWholeFileOtherwise) {
    const std::string identity =
        R"({"connectorId":"c","organizationId":"o","organizationName":"Azor","locationId":null,"name":"PC","kind":"desktop","scopes":["fiscal"]})";
    auto full = stored_from_text(R"({"api_url":"https://a","connector_id":"c-1","identity":)" + identity +
                                 R"(,"later":{"x":1}} )" "\n");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full->connector_id, "c-1");
    EXPECT_EQ(full->identity->organizationName, "Azor");
    EXPECT_EQ(full->identity->locationId, "");
    EXPECT_FALSE(full->update_channel.has_value());

    EXPECT_FALSE(stored_from_text(R"({"connector_id":"a","connector_id":"b"})"));
    EXPECT_FALSE(stored_from_text(R"({"connector_id":5})"));
    EXPECT_FALSE(stored_from_text(R"({"connector_id":"a"} x)"));
    EXPECT_FALSE(stored_from_text(R"([])"));
    auto no_scopes = stored_from_text(R"({"identity":{"connectorId":"c","organizationId":"o","organizationName":"n","name":"x","kind":"k"}})");
    ASSERT_FALSE(no_scopes);
    EXPECT_EQ(no_scopes.error(), "missing field `scopes`");
    EXPECT_FALSE(stored_from_text(R"({"update_channel":null})")->update_channel.has_value());
}

TEST(StoredFile, ADeeplyNestedFileIsRefusedWithoutHarm) {
    // A file nested a million levels deep used to take the program down at every start.
    const std::string deep = R"({"identity":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    auto r = stored_from_text(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded: more than 512 levels of nesting");
}
