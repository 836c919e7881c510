// The cloud commands as the pages call them: arguments, answers and the order of their steps.
#include <gtest/gtest.h>

#include "cloud/credential_store.h"
#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "lib/dispatch.h"
#include "support/cloud_env.h"
#include "support/command_call.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// Saves the fake cloud's address as the stored api_url before a test body runs, so that the
// commands under test send their requests to the fake. Each test gets its own configuration
// directory.
struct CloudRoutesTest : ::testing::Test {
    CloudTestScope scope;
    FakeCloud cloud;
    TempDir dir;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();

    CloudRoutesTest() {
        app->config_dir = dir.path;
        Stored s;
        s.api_url = cloud.base_url();
        EXPECT_TRUE(save_stored(*app, s));
    }

    // The answer's success and its JSON (a refusal's text as a JSON text).
    std::pair<bool, nlohmann::json> call(const std::string& name, std::string_view args = "{}") {
        return call_command(app, name, args, "main");
    }
};

}  // namespace

TEST_F(CloudRoutesTest, ArgumentsAreReadBeforeAnythingIsSent) {
    // A missing key, a number where text is expected and a null are refused with a text, not with
    // a JSON object.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"cloud_pair_with_code", "{}"},
             {"cloud_pair_with_code", R"({"code":7})"},
             {"cloud_set_api_url", R"({"url":null})"},
         }) {
        auto [ok, value] = call(name, args);
        EXPECT_FALSE(ok) << name;
        EXPECT_TRUE(value.is_string()) << name;
    }
    EXPECT_EQ(call("cloud_set_api_url", R"({"url":"ftp://x"})").second, "Adres musi zaczynac sie od https://");
    EXPECT_EQ(call("cloud_poll_pairing").second, "Nie ma rozpoczetego parowania.");
    // Holds for all the refused calls above together: the bad arguments, the ftp address and the
    // poll without a pairing in progress reach no server. The next check shows that the refused
    // address did not replace the stored one either.
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(load_stored(*app).api_url, cloud.base_url());
}

TEST_F(CloudRoutesTest, PairCheckAndUnpair) {
    const nlohmann::json identity = {{"connectorId", "c-1"}, {"organizationId", "o"}, {"organizationName", "Azor"},
                                     {"locationId", nullptr}, {"locationName", nullptr}, {"name", "PC"},
                                     {"kind", "desktop"}, {"scopes", nlohmann::json::array()}};
    cloud.route("POST", "/v1/connector/enroll", [&](const FakeRequest& req) {
        // The device is registered with the key from the request, under the same id that the
        // identity returns, so the fake knows it when the later calls arrive.
        cloud.add_device("c-1", req.json()["publicKey"]);
        return FakeReply::json(200, identity);
    });
    // Answers with a name alone. The status checked below therefore has "Recepcja" in place of
    // "PC", while the organization and the connector id still come from the enrolment.
    cloud.route("GET", "/v1/connector/self", [](const FakeRequest&) { return FakeReply::json(200, {{"name", "Recepcja"}}); });

    auto paired = call("cloud_pair_with_code", R"({"code":" K-1 "})");
    ASSERT_TRUE(paired.first) << paired.second;
    EXPECT_EQ(paired.second, identity);

    // A new address answers with the status checked against it at once.
    auto status = call("cloud_set_api_url", "{\"url\":\"" + cloud.base_url() + "/\"}");
    ASSERT_TRUE(status.first) << status.second;
    // The address was sent with a slash at the end and comes back without it. The text can be
    // compared whole because nlohmann::json keeps object keys sorted, so the order here is
    // alphabetical.
    EXPECT_EQ(status.second.dump(),
              R"({"api_url":")" + cloud.base_url() +
                  R"(","identity":{"connectorId":"c-1","kind":"desktop","locationId":null,"locationName":null,)"
                  R"("name":"Recepcja","organizationId":"o","organizationName":"Azor","scopes":[]},)"
                  R"("key_storage":"system","message":"Polaczono z lecznica Azor.","online":true,"paired":true})");

    auto after = call("cloud_unpair");
    ASSERT_TRUE(after.first) << after.second;
    EXPECT_EQ(after.second["paired"], false);
    EXPECT_EQ(after.second["message"], "Urzadzenie nie jest sparowane z zadna lecznica.");
    // Unpairing must also tell the cloud, and do so exactly once; clearing the local state alone
    // would fail here.
    EXPECT_EQ(cloud.requests_to("DELETE", "/v1/connector/self").size(), 1u);
}

// A cloud command given at a page counts as the person's: a minute after a closed unlock prompt it
// may put the prompt up again, where the program's own calls wait ten minutes.
TEST_F(CloudRoutesTest, ACommandFromAPageMayAskToUnlockSoonerThanTheProgram) {
    // Loads the key while the store is still unlocked, so the errors below come from the lock
    // alone.
    ASSERT_TRUE(load_device_key(*app));
    StoreWaits waits;
    // The waits are measured on the scope's fake clock, so scope.advance moves them on without any
    // real sleeping.
    waits.clock = &scope.clock;
    cloud_platform().store = bounded_credential_store(scope.store, waits);
    scope.store->locked = true;
    const std::string locked(STORE_LOCKED_TEXT);
    EXPECT_EQ(load_device_key(*app).error(), locked);
    EXPECT_EQ(scope.store->prompts, 1);
    scope.advance(61s);
    EXPECT_EQ(load_device_key(*app).error(), locked);
    // The count stays at 1 after 61 seconds because this call comes from the program itself. The
    // command below is made at the same moment on the clock and raises it to 2, so only the caller
    // makes the difference.
    EXPECT_EQ(scope.store->prompts, 1);
    EXPECT_EQ(call("cloud_status").second, locked);
    EXPECT_EQ(scope.store->prompts, 2);
}
