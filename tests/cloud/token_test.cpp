/*
 * Runs access_token against a fake service, from the signed assertion to the cached token. A call
 * with a paired Stored returns the cached token while it lasts; otherwise it signs an assertion
 * with the device key, posts it and keeps the answer. The token, the clock offset and a pending
 * pairing live in one state behind CloudStateLock, which the tests open to drop the token or
 * inspect what was learned. The rest covers refusals: a wrong clock is corrected with one retry, a
 * revoked device loses its pairing, and other errors leave the pairing in place.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cloud/cloud_state.h"
#include "cloud/device_key.h"
#include "cloud/revocation.h"
#include "cloud/token.h"
#include "host/tray_status.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

const std::string TOKEN_PATH = "/v1/connector/token";

// Starts each test as a paired device: the key is made, its public half is registered with the
// fake service, and the matching settings are on disk. Members are built in the order declared, so
// scope exists before the others and is destroyed after them.
struct TokenTest : ::testing::Test {
    CloudTestScope scope;
    FakeCloud cloud;
    TempDir dir;
    FakeApp app;
    Stored stored;
    std::string public_key;

    TokenTest() {
        app.config_dir = dir.path;
        auto key = load_device_key(app);
        EXPECT_TRUE(key);
        public_key = key->public_key;
        cloud.add_device("c-1", public_key);
        // The stored address ends in a slash and TOKEN_PATH begins with one, so the two must be
        // joined without doubling it for requests to be counted under that path.
        stored.api_url = cloud.base_url() + "/";
        stored.connector_id = "c-1";
        stored.public_key = public_key;
        stored.identity = Identity{"c-1", "o", "Azor", "", "", "PC", "desktop", {"fiscal"}};
        EXPECT_TRUE(save_stored(app, stored));
    }

    // Clears the token but leaves the learned clock offset, so the next access_token call has to
    // ask the service again. The lock is released on return, before that call is made.
    void drop_cached_token() {
        CloudStateLock lock;
        lock.state().token.reset();
    }
    std::int64_t offset() {
        CloudStateLock lock;
        return lock.state().clock_offset_secs;
    }
    // Shows whether a token came from the cache or the service: the count grows with each request
    // that arrives.
    std::size_t token_requests() { return cloud.requests_to("POST", TOKEN_PATH).size(); }
};

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST_F(TokenTest, SignsAnAssertionTheServiceAccepts) {
    auto token = access_token(app, stored);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, cloud.issued_tokens().at(0));
    auto req = cloud.requests_to("POST", TOKEN_PATH).at(0);
    // The request carries no authorization header and a single body field, so the assertion alone
    // has to prove who is asking.
    EXPECT_EQ(req.header("authorization"), "");
    ASSERT_EQ(req.json().size(), 1u);
    const std::string assertion = req.json()["assertion"];

    // A JWT is header.claims.signature, so the claims lie between the first and last dot. In
    // "aa.bbb.c" the dots are at 2 and 6, which gives a length of 6 - 2 - 1 = 3.
    const auto dot = assertion.find('.');
    EXPECT_EQ(base64url_decode(assertion.substr(0, dot)), R"({"alg":"EdDSA","kid":"c-1","typ":"JWT"})");
    const std::string claims_text = *base64url_decode(assertion.substr(dot + 1, assertion.rfind('.') - dot - 1));
    // regex_match must cover the whole text, so an extra claim, a missing one or another key order
    // fails. The 32 hex digits of jti stand for 16 bytes.
    EXPECT_TRUE(std::regex_match(
        claims_text, std::regex(R"(\{"aud":"Orlenta/connector-token","exp":\d+,"fingerprint":"[0-9a-f]{64}","iat":\d+,)"
                                R"("iss":"c-1","jti":"[0-9a-f]{32}","sub":"c-1","version":"0\.3\.0"\})")))
        << claims_text;

    auto seen = cloud.assertions().at(0);
    EXPECT_TRUE(seen.signature_valid);
    EXPECT_EQ(seen.claims["fingerprint"], device_fingerprint());
    // An assertion is valid for 60 seconds from its iat, which is why a wrong local clock matters.
    EXPECT_EQ(seen.claims["exp"].get<std::int64_t>(), seen.claims["iat"].get<std::int64_t>() + 60);
    EXPECT_LE(std::llabs(seen.claims["iat"].get<std::int64_t>() - system_now()), 5);

    // A key the service does not know is refused by its signature check.
    cloud.add_device("c-1", base64url_encode(std::string(32, '\x09')));
    drop_cached_token();
    EXPECT_EQ(access_token(app, stored).error(), "Serwer nie przyjal podpisu urzadzenia.");
}

TEST_F(TokenTest, ARandomSourceThatFailsStopsTheRequestInsteadOfSendingAZeroId) {
    // The device key was already made in the fixture, so the failure here hits the id of the
    // assertion. It has to stop the call before anything is sent, hence the zero requests below.
    cloud_platform().random_bytes = [](std::span<unsigned char>) -> Status {
        return fail("Function not implemented (os error 38)");
    };
    auto token = access_token(app, stored);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "Brak zrodla losowosci: Function not implemented (os error 38)");
    EXPECT_EQ(token_requests(), 0u);
}

TEST_F(TokenTest, KeepsTheTokenByItsLifetime) {
    // A token is kept for its lifetime less 60 seconds, but for at least 60: 3600 gives 3540, 121
    // gives 61, and 30 or -10 give 60. A value that is not an integer (null, text, a fraction,
    // 1e19) gives 840, the same as a lifetime of 900 would.
    struct Case {
        nlohmann::json expires_in;
        std::int64_t kept;
    } cases[] = {{3600, 3540}, {121, 61}, {120, 60}, {30, 60}, {0, 60}, {-10, 60},
                 {nullptr, 840}, {"3600", 840}, {3600.5, 840}, {1e19, 840}};
    for (const auto& c : cases) {
        cloud.set_token_lifetime(c.expires_in);
        drop_cached_token();
        auto first = access_token(app, stored);
        ASSERT_TRUE(first) << first.error();
        const auto before = token_requests();
        // Probes both sides of the limit. With 3600 the token is still reused at 3539 seconds and
        // is replaced at exactly 3540.
        scope.advance(std::chrono::seconds(c.kept - 1));
        EXPECT_EQ(access_token(app, stored), first) << c.expires_in;
        EXPECT_EQ(token_requests(), before) << c.expires_in;
        scope.advance(std::chrono::seconds(1));
        auto next = access_token(app, stored);
        ASSERT_TRUE(next);
        EXPECT_NE(*next, *first) << c.expires_in;
        EXPECT_EQ(token_requests(), before + 1) << c.expires_in;
    }
    // An integer too large for a signed 64-bit value counts as unreadable and gives 840, while the
    // largest signed value still has its 60 seconds taken off. A null pointer, meaning no such
    // field, gives 840 too.
    auto uint_big = parse_json("18446744073709551615");
    EXPECT_EQ(token_keep_seconds(&*uint_big), 840);
    auto huge = parse_json("9223372036854775807");
    EXPECT_EQ(token_keep_seconds(&*huge), 9223372036854775807LL - 60);
    EXPECT_EQ(token_keep_seconds(nullptr), 840);
}

TEST_F(TokenTest, ACachedTokenNeedsNeitherKeyNorService) {
    auto token = access_token(app, stored);
    ASSERT_TRUE(token);
    // Takes away both places a key could come from, so the next call can succeed through the cache
    // alone.
    scope.store->locked = true;
    std::filesystem::remove(dir.path / "device.key");
    EXPECT_EQ(access_token(app, stored), token);
    EXPECT_EQ(token_requests(), 1u);

    // Without the cache, the locked store is named and no new key is made.
    drop_cached_token();
    EXPECT_EQ(access_token(app, stored).error(), STORE_LOCKED_TEXT);
    // The one write is the fixture's own. Treating a locked store as an empty one would create a
    // key the service has not registered.
    EXPECT_EQ(scope.store->writes, 1);
}

TEST_F(TokenTest, LearnsTheServiceClockOnceAndKeepsIt) {
    cloud.set_clock_offset(std::chrono::hours(1));
    auto token = access_token(app, stored);
    ASSERT_TRUE(token) << token.error();
    auto seen = cloud.assertions();
    // The first assertion carries the local time and is refused; the second is sent in the same
    // call with the hour added.
    ASSERT_EQ(seen.size(), 2u);
    const auto first_iat = seen[0].claims["iat"].get<std::int64_t>();
    EXPECT_NEAR(seen[1].claims["iat"].get<std::int64_t>() - first_iat, 3600, 2);
    EXPECT_NEAR(offset(), 3600, 2);

    // Dropping the token keeps the offset, so the third assertion is right at the first try and no
    // fourth is needed.
    drop_cached_token();
    ASSERT_TRUE(access_token(app, stored));
    EXPECT_NEAR(cloud.assertions().at(2).claims["iat"].get<std::int64_t>() - system_now(), 3600, 3);
    EXPECT_EQ(cloud.assertions().size(), 3u);
}

TEST_F(TokenTest, NoThirdTryAndNoRetryWithoutAServerTime) {
    // Each refusal names a time, so the first leads to a retry, but the second is returned as the
    // error rather than starting a loop.
    const nlohmann::json skew_details = {{"serverTime", "2030-01-02T03:04:05.123Z"}};
    cloud.queue("POST", TOKEN_PATH, FakeReply::error(401, "CONNECTOR_CLOCK_SKEW", "first", skew_details));
    cloud.queue("POST", TOKEN_PATH, FakeReply::error(401, "CONNECTOR_CLOCK_SKEW", "second", skew_details));
    EXPECT_EQ(access_token(app, stored).error(), "Serwer odpowiedzial 401: second");
    EXPECT_EQ(token_requests(), 2u);
    // The offset is kept even though the call failed. 1893553445 is 2030-01-02T03:04:05 in UTC,
    // with the fraction dropped.
    EXPECT_NEAR(offset(), 1893553445 - system_now(), 3);

    // Without a usable time a retry would fail the same way, so there is just one request. The
    // second text has 18 characters, one short of a full date and time.
    for (const nlohmann::json& details : {nlohmann::json::object(), nlohmann::json{{"serverTime", "2030-01-02T03:04:0"}}}) {
        cloud.queue("POST", TOKEN_PATH, FakeReply::error(401, "CONNECTOR_CLOCK_SKEW", "short", details));
        const auto before = token_requests();
        EXPECT_EQ(access_token(app, stored).error(), "Serwer odpowiedzial 401: short");
        EXPECT_EQ(token_requests(), before + 1);
    }
}

TEST(ServerTime, ReadsTheFixedPlacesOfTheText) {
    auto body = [](const std::string& t) {
        return nlohmann::json{{"code", "CONNECTOR_CLOCK_SKEW"}, {"details", {{"serverTime", t}}}}.dump();
    };
    // Zero and negative results are real times, so a missing time is told apart by nullopt and not
    // by a special number.
    EXPECT_EQ(server_time_from_error(body("1970-01-01T00:00:00")), 0);
    // Whatever follows the seconds is ignored, including the zone: 12:34:56 is taken as UTC and
    // not moved by two hours.
    EXPECT_EQ(server_time_from_error(body("2024-02-29T12:34:56.789+02:00")), 1709210096);
    EXPECT_EQ(server_time_from_error(body("1969-12-31T23:59:59Z")), -1);
    EXPECT_EQ(server_time_from_error(body("2024/01/01 00:00:00")), 1704067200);  // separators unchecked
    // Month 13 of 2024 rolls over into January 2025.
    EXPECT_EQ(server_time_from_error(body("2024-13-01T00:00:00")), 1735689600);  // fields unchecked
    // A two-character field may hold a sign and one digit, so "+1" adds 60 seconds and "-1" takes
    // one away. A sign without a digit, as in "+ " below, is refused.
    EXPECT_EQ(server_time_from_error(body("2024-01-01T00:+1:-1")), 1704067200 + 60 - 1);
    EXPECT_EQ(server_time_from_error(body("2024-01-01T00:00:0")), std::nullopt);
    EXPECT_EQ(server_time_from_error(body("2024-01-01T00:00:xx")), std::nullopt);
    EXPECT_EQ(server_time_from_error(body("2024-01-01T00:00:+ ")), std::nullopt);
    EXPECT_EQ(server_time_from_error(R"({"details":{"serverTime":5}})"), std::nullopt);
    EXPECT_EQ(server_time_from_error(R"({"details":"2024-01-01T00:00:00"})"), std::nullopt);
    EXPECT_EQ(server_time_from_error("garbage"), std::nullopt);
}

TEST_F(TokenTest, ARevokedDeviceForgetsItsPairing) {
    ASSERT_TRUE(app.create_tray(TrayConfig{std::string(MAIN_TRAY_ID), {}, "Integrator Orlenta", {}, false}));
    std::filesystem::create_directories(dir.path);
    // Leaves a key in the file as well as in the store, since forgetting has to remove both.
    std::ofstream(dir.path / "device.key") << base64url_encode(std::string(32, '\x02'));
    // The channel is saved to disk but is absent from the stored copy passed to access_token. It
    // survives only if forgetting edits the file's current content instead of writing back the
    // caller's copy.
    Stored with_channel = stored;
    with_channel.update_channel = "dev";
    ASSERT_TRUE(save_stored(app, with_channel));
    {
        CloudStateLock lock;
        lock.state().pending = PendingPairing{"p-1", "secret", {}, {}, 0};
        lock.state().clock_offset_secs = 7;
    }
    // Matches the offset set above, so the assertion is on time and the answer is about the
    // revocation, not the clock.
    cloud.set_clock_offset(std::chrono::seconds(7));
    cloud.revoke_device("c-1");

    EXPECT_EQ(access_token(app, stored).error(), "Urzadzenie zostalo wyrejestrowane w panelu.");
    const Stored after = load_stored(app);
    EXPECT_EQ(after.api_url, stored.api_url);
    EXPECT_EQ(after.update_channel, "dev");
    EXPECT_FALSE(after.connector_id || after.public_key || after.identity);
    EXPECT_FALSE(scope.store->secret());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "device.key"));
    {
        CloudStateLock lock;
        EXPECT_FALSE(lock.state().token || lock.state().pending);
        // The offset describes the service's clock, not the pairing, so it outlives the token and
        // the pending pairing.
        EXPECT_EQ(lock.state().clock_offset_secs, 7);
    }
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "cloud:changed");
    // The payload is a JSON string, hence the quotes inside the dumped text.
    EXPECT_EQ(app.events[0].second.dump(), "\"Urzadzenie zostalo wyrejestrowane w panelu.\"");
    EXPECT_EQ(app.trays[std::string(MAIN_TRAY_ID)]->tooltip, "Integrator Orlenta: niesparowany");
    EXPECT_EQ(access_token(app, after).error(), "Urzadzenie nie jest jeszcze sparowane z lecznica.");
}

TEST_F(TokenTest, OtherRefusalsForgetNothing) {
    cloud.queue("POST", TOKEN_PATH, FakeReply::error(403, "CONNECTOR_SUSPENDED"));
    EXPECT_EQ(access_token(app, stored).error(),
              "Urzadzenie jest zawieszone w panelu. Wznow je tam, zeby znowu dzialalo.");
    EXPECT_EQ(load_stored(app).connector_id, "c-1");
    EXPECT_TRUE(scope.store->secret());
    EXPECT_TRUE(app.events.empty());
    // The code must be in the code field of a JSON body and match in case; the bare word or a
    // lower-case spelling does not wipe the pairing.
    EXPECT_FALSE(handle_revoked(app, "CONNECTOR_REVOKED"));
    EXPECT_FALSE(handle_revoked(app, R"({"code":"connector_revoked"})"));
    EXPECT_EQ(load_stored(app).connector_id, "c-1");
}

TEST_F(TokenTest, BadAnswersAndNoAnswer) {
    // Most expected texts are just the start of the message, because the parser or the connection
    // supplies the rest. A 302 is not followed: its body is read like a normal answer, so valid
    // JSON lacks the token and plain text is unreadable.
    struct Case {
        FakeReply reply;
        std::string expected;
    } cases[] = {
        {FakeReply::text(200, "<html>"), "Nieczytelna odpowiedz serwera: "},
        {FakeReply::text(200, ""), "Nieczytelna odpowiedz serwera: "},
        {FakeReply::json(200, {{"token", "x"}}), "Serwer nie odeslal tokenu."},
        {FakeReply::json(200, {{"accessToken", 5}}), "Serwer nie odeslal tokenu."},
        {FakeReply::json(200, nlohmann::json::array({"accessToken"})), "Serwer nie odeslal tokenu."},
        {FakeReply::text(200, std::string(100000, '[') ), "Nieczytelna odpowiedz serwera: "},
        {FakeReply::json(302, nlohmann::json::object()), "Serwer nie odeslal tokenu."},
        {FakeReply::text(302, "moved"), "Nieczytelna odpowiedz serwera: "},
        {FakeReply::closed(), "Brak polaczenia z " + cloud.base_url() + TOKEN_PATH + ": "},
    };
    for (auto& c : cases) {
        // The reply is moved out of the case, which is why the loop takes its cases by non-const
        // reference.
        cloud.queue("POST", TOKEN_PATH, std::move(c.reply));
        auto t = access_token(app, stored);
        ASSERT_FALSE(t) << c.expected;
        EXPECT_TRUE(t.error().starts_with(c.expected)) << t.error();
    }
    {
        CloudStateLock lock;
        EXPECT_FALSE(lock.state().token);
    }
    // This address is neither https nor this computer, so it is refused by rule and the message
    // explains why.
    Stored nowhere = stored;
    nowhere.api_url = "http://192.0.2.1";
    EXPECT_EQ(access_token(app, nowhere).error(), "Brak polaczenia z http://192.0.2.1/v1/connector/token: plain http is "
                                                  "refused except to this computer; use https://");
}

TEST_F(TokenTest, ABrokenStateLockIsReported) {
    try {
        // An exception that leaves the block while the lock is held marks the state as broken.
        // Later calls then report it instead of working with a half-made change.
        CloudStateLock lock;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(access_token(app, stored).error(), "Stan zajety");
    // Forgetting still works, and skips the broken state.
    forget_pairing(app);
    EXPECT_FALSE(load_stored(app).connector_id);
}

TEST(TokenNotPaired, AnswersBeforeAnythingElse) {
    CloudTestScope scope;
    FakeApp app;
    EXPECT_EQ(access_token(app, Stored{}).error(), "Urzadzenie nie jest jeszcze sparowane z lecznica.");
    // The pairing check comes before the key store is touched, so an unpaired computer does not
    // read it at all.
    EXPECT_EQ(scope.store->reads, 0);
}

TEST(ForgetPairing, OnANeverPairedComputerKeepsTheAddress) {
    CloudTestScope scope;
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    // Makes a key first, so that there is something for forget_pairing to remove.
    ASSERT_TRUE(load_device_key(app));
    forget_pairing(app);
    EXPECT_FALSE(scope.store->secret());
    std::ifstream in(dir.path / "connector.json");
    // Forgetting leaves a settings file with its four standard keys set to null, even though this
    // test saved none.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "{\n  \"api_url\": null,\n  \"connector_id\": null,\n  \"public_key\": null,\n  \"identity\": null\n}");

    Stored s;
    s.api_url = "https://inny.example";
    s.connector_id = "c-5";
    ASSERT_TRUE(save_stored(app, s));
    forget_pairing(app);
    EXPECT_EQ(load_stored(app).api_url, "https://inny.example");
    EXPECT_FALSE(load_stored(app).connector_id);
    // forget_pairing itself emits nothing; the cloud:changed event in the revocation test comes
    // from the path around it.
    EXPECT_TRUE(app.events.empty());
}
