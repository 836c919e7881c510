#include <gtest/gtest.h>

#include "cloud/api_client.h"
#include "cloud/device_key.h"
#include "cloud/token.h"
#include "http/http_client.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"
#include "support/scoped_env.h"
#include "util/text.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

struct ApiClientTest : ::testing::Test {
    CloudTestScope scope;
    FakeCloud cloud;
    std::string url(const std::string& path) { return cloud.base_url() + path; }
    Result<JsonValue> post(const std::string& path, const std::optional<std::string>& token = std::nullopt) {
        auto client = api_client();
        EXPECT_TRUE(client);
        return post_json(*client, url(path), token, {{"z", 1}, {"a", {{"y", true}, {"b", "ż"}}}});
    }
};

}  // namespace

TEST_F(ApiClientTest, SendsCompactSortedJsonWithTheClientsHeaders) {
    cloud.queue("POST", "/v1/x", FakeReply::json(200, {{"ok", true}}));
    auto v = post("/v1/x", "tok-1");
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->find("ok")->as_bool());
    auto seen = cloud.requests_to("POST", "/v1/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"a":{"b":"ż","y":true},"z":1})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("user-agent"), "orlenta-integrator/0.3.0");
    EXPECT_EQ(seen[0].header("accept"), "*/*");

    cloud.queue("POST", "/v1/x", FakeReply::json(200, nullptr));
    ASSERT_TRUE(post("/v1/x"));
    EXPECT_EQ(cloud.requests_to("POST", "/v1/x")[1].header("authorization"), "");

    EXPECT_EQ(post("/v1/x", "tok\r\nX-Injected: 1").error(),
              "Brak polaczenia z " + url("/v1/x") + ": header Authorization holds a line break");
    EXPECT_EQ(cloud.requests_to("POST", "/v1/x").size(), 2u);
}

TEST_F(ApiClientTest, EveryReplyGetsItsText) {
    struct Case {
        FakeReply reply;
        std::string expected;  // "" for success
    } cases[] = {
        {FakeReply::text(200, ""), ""},
        {FakeReply::text(204, ""), ""},
        {FakeReply::text(200, "hello"), "Nieczytelna odpowiedz serwera: "},
        {FakeReply::text(404, "<html>nope</html>"), "Pod tym adresem nie ma naszego API. Sprawdz „Adres serwera…”."},
        {FakeReply::error(404, "NOT_FOUND"),
         "Ten serwer nie obsluguje jeszcze parowania urzadzen. Sprawdz „Adres serwera…”."},
        {FakeReply::error(500, "INTERNAL", "boom"), "Serwer odpowiedzial 500: boom"},
        {FakeReply::text(500, ""), "Serwer odpowiedzial 500: "},
        {FakeReply::text(502, "Bad gateway"), "Serwer odpowiedzial 502: Bad gateway"},
        {FakeReply::json(400, {{"message", 5}}), R"(Serwer odpowiedzial 400: {"message":5})"},
        {FakeReply::error(400, "connector_revoked", "lower case"), "Serwer odpowiedzial 400: lower case"},
        {FakeReply::error(400, "CONNECTOR_REVOKED"), "Urzadzenie zostalo wyrejestrowane w panelu."},
        {FakeReply::error(403, "CONNECTOR_SUSPENDED"),
         "Urzadzenie jest zawieszone w panelu. Wznow je tam, zeby znowu dzialalo."},
        {FakeReply::error(409, "CONNECTOR_KEY_IN_USE"), "To urzadzenie jest juz sparowane z lecznica."},
        {FakeReply::error(409, "CONNECTOR_PAIRING_USED"), "Ten kod zostal juz uzyty."},
        {FakeReply::error(404, "CONNECTOR_PAIRING_INVALID"), "Nie ma takiego kodu parowania."},
        {FakeReply::error(410, "CONNECTOR_PAIRING_EXPIRED"), "Kod wygasl. Popros o nowy w panelu."},
        {FakeReply::error(401, "CONNECTOR_ASSERTION_INVALID"), "Serwer nie przyjal podpisu urzadzenia."},
        {FakeReply::error(403, "FORBIDDEN"), "To urzadzenie nie ma uprawnien do tej operacji."},
        {FakeReply::error(401, "CONNECTOR_CLOCK_SKEW", "skew"), "Serwer odpowiedzial 401: skew"},
    };
    for (auto& c : cases) {
        const int status = c.reply.status;
        cloud.queue("POST", "/v1/r", std::move(c.reply));
        auto v = post("/v1/r");
        if (c.expected.empty()) {
            ASSERT_TRUE(v) << status << ": " << v.error();
            EXPECT_TRUE(v->is_null()) << status;
        } else {
            ASSERT_FALSE(v) << status;
            EXPECT_TRUE(v.error().starts_with(c.expected)) << status << ": " << v.error();
            if (c.expected.ends_with(": ") && status != 200) {
                EXPECT_EQ(v.error(), c.expected);
            }
        }
    }
    // A flood of text in a refusal is cut before it reaches a page.
    cloud.queue("POST", "/v1/r", FakeReply::text(500, std::string(5000, 'x')));
    auto flood = post("/v1/r");
    EXPECT_LT(flood.error().size(), 1100u);
    EXPECT_TRUE(flood.error().ends_with("x…"));
}

TEST_F(ApiClientTest, NoReplyIsNamedWithTheAddress) {
    cloud.queue("POST", "/v1/closed", FakeReply::closed());
    auto closed = post("/v1/closed");
    EXPECT_EQ(closed.error(), "Brak polaczenia z " + url("/v1/closed") + ": Empty reply from server");

    cloud_platform().request_timeout = std::chrono::milliseconds(300);
    cloud.queue("POST", "/v1/silent", FakeReply::no_answer());
    auto silent = post("/v1/silent");
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().starts_with("Brak polaczenia z " + url("/v1/silent") + ": Operation timed out"))
        << silent.error();

    // A late answer is no answer; the server meanwhile serves others.
    cloud.queue("POST", "/v1/late", FakeReply::json(200, nullptr).after(std::chrono::seconds(5)));
    EXPECT_TRUE(post("/v1/late").error().starts_with("Brak polaczenia z " + url("/v1/late") + ": Operation timed out"));
    cloud.queue("POST", "/v1/x", FakeReply::json(200, nullptr));
    EXPECT_TRUE(post("/v1/x"));

    auto client = api_client();
    auto nobody = post_json(*client, "http://127.0.0.1:1/v1/x", std::nullopt, nullptr);
    EXPECT_TRUE(nobody.error().starts_with("Brak polaczenia z http://127.0.0.1:1/v1/x: ")) << nobody.error();
    auto bare = post_json(*client, "/v1/connector/token", std::nullopt, nullptr);
    EXPECT_TRUE(bare.error().starts_with("Brak polaczenia z /v1/connector/token: ")) << bare.error();
}

TEST_F(ApiClientTest, PlainHttpGoesOnlyToThisComputer) {
    auto client = api_client();
    auto far = post_json(*client, "http://192.0.2.1/v1/x", std::nullopt, nullptr);
    EXPECT_EQ(far.error(), "Brak polaczenia z http://192.0.2.1/v1/x: plain http is refused except to this computer; use https://");
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://api.example.com/v1", true}, {"http://127.0.0.1:8080/v1", true}, {"http://127.5.6.7/v1", true},
        {"http://localhost:1/v1", true},       {"http://LOCALHOST/v1", true},      {"http://[::1]:9/v1", true},
        {"http://api.example.com/v1", false},  {"http://10.0.0.1/v1", false},      {"http://128.0.0.1/v1", false},
        {"http://localhost.evil.com/v1", false}, {"ftp://127.0.0.1/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_request_url(c.url).has_value(), c.allowed) << c.url;
    EXPECT_FALSE(check_redirect("https://a.example/v1", "http://127.0.0.1/v1"));
    EXPECT_TRUE(check_redirect("https://a.example/v1", "https://b.example/v1"));
    EXPECT_TRUE(check_redirect("http://127.0.0.1/v1", "https://b.example/v1"));
}

// A proxy that the environment names (clinic networks and desktops set one) would see plain http
// in the clear, a signed assertion and all: plain http, which goes only to this computer, never
// goes through it. https still does.
TEST_F(ApiClientTest, PlainHttpNeverGoesThroughAProxy) {
    FakeCloud proxy;  // must see no plain http
    const std::string port = std::to_string(cloud.port());
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(std::string(variable) + " " + host);
            ScopedEnv env{{variable, proxy.base_url().c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr}};
            cloud.queue("POST", "/v1/connector/token", FakeReply::json(200, {{"accessToken", "t"}}));
            auto client = api_client();
            ASSERT_TRUE(client);
            auto reply = post_json(*client, "http://" + host + ":" + port + "/v1/connector/token", std::nullopt,
                                   {{"assertion", "a.b.c"}});
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->find("accessToken")->as_string(), "t");
        }
    }
    EXPECT_EQ(cloud.requests_to("POST", "/v1/connector/token").size(), 8u);
    EXPECT_TRUE(proxy.requests().empty());

    // https asks the proxy for a tunnel (which this one refuses).
    ScopedEnv env{{"https_proxy", proxy.base_url().c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr}};
    auto client = api_client();
    EXPECT_FALSE(post_json(*client, "https://127.0.0.1:" + port + "/v1/x", std::nullopt, nullptr));
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "127.0.0.1:" + port);
}

TEST_F(ApiClientTest, ASizeLimitStopsTheBodyButKeepsTheStatus) {
    auto client = api_client();
    client->set_reply_limit(10);
    FakeReply moved = FakeReply::redirect(307, "/v1/small");
    moved.body = std::string(100, 'm');
    struct Case {
        FakeReply reply;
        long status;
        std::string body;
        bool cut;
    } cases[] = {
        {FakeReply::text(200, std::string(100, 'a')), 200, std::string(10, 'a'), true},
        {FakeReply::text(200, std::string(100, 'a')).without_length(), 200, std::string(10, 'a'), true},
        {FakeReply::text(409, std::string(100, 'b')), 409, std::string(10, 'b'), true},
        {FakeReply::text(200, "0123456789"), 200, "0123456789", false},
        // A redirect's own body is never the answer: it is followed all the same.
        {std::move(moved), 200, "small", false},
    };
    cloud.route("GET", "/v1/small", [](const FakeRequest&) { return FakeReply::text(200, "small"); });
    for (auto& c : cases) {
        const long status = c.reply.status;
        cloud.queue("GET", "/v1/big", std::move(c.reply));
        auto reply = client->send("GET", url("/v1/big"), {}, "");
        ASSERT_TRUE(reply) << status << ": " << reply.error();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body) << status;
        EXPECT_EQ(reply->body_cut, c.cut) << status;
    }

    // The connector's own limit: a refusal keeps its text, a success that cannot be read says why.
    const std::string flood(17u << 20, 'x');
    cloud.queue("POST", "/v1/r", FakeReply::text(500, flood));
    EXPECT_EQ(post("/v1/r").error(), "Serwer odpowiedzial 500: " + cut_text(flood));
    cloud.queue("POST", "/v1/r", FakeReply::text(200, R"({"id":"p"})" + std::string(17u << 20, ' ')));
    EXPECT_EQ(post("/v1/r").error(),
              "Nieczytelna odpowiedz serwera: the reply is larger than " + std::to_string(16u << 20) + " bytes");
}

TEST_F(ApiClientTest, AnAddressWithoutASchemeIsRefusedNeverGuessed) {
    const std::string port = std::to_string(cloud.port());
    for (const std::string& address : {"127.0.0.1:" + port + "/v1/x", "localhost:" + port + "/v1/x",
                                       "//127.0.0.1:" + port + "/v1/x", "127.0.0.1:" + port}) {
        EXPECT_FALSE(check_request_url(address)) << address;
        EXPECT_FALSE(is_loopback_http_url(address)) << address;
        auto client = api_client();
        for (const std::string method : {"GET", "POST", "DELETE"}) {
            auto reply = client->send(method, address, {}, method == "POST" ? "{}" : "");
            ASSERT_FALSE(reply) << method << " " << address;
            EXPECT_EQ(reply.error(), "not a valid https:// address") << method << " " << address;
        }
    }
    // Nor as the server address of connector.json, where the device's signed assertion would go.
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    Stored stored;
    stored.api_url = "127.0.0.1:" + port;
    auto key = load_device_key(app);
    ASSERT_TRUE(key) << key.error();
    stored.connector_id = "c-1";
    stored.public_key = key->public_key;
    ASSERT_TRUE(save_stored(app, stored));
    EXPECT_EQ(access_token(app, load_stored(app)).error(),
              "Brak polaczenia z 127.0.0.1:" + port + "/v1/connector/token: not a valid https:// address");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ApiClientTest, RedirectsKeepThePostButNotTheTokenForAnotherHost) {
    for (int status : {301, 302, 303, 307, 308}) {
        cloud.queue("POST", "/v1/old", FakeReply::redirect(status, "/v1/new"));
        cloud.queue("POST", "/v1/new", FakeReply::json(200, {{"moved", status}}));
        auto v = post("/v1/old", "tok");
        ASSERT_TRUE(v) << status << ": " << v.error();
    }
    auto moved = cloud.requests_to("POST", "/v1/new");
    ASSERT_EQ(moved.size(), 5u);
    for (const auto& r : moved) {
        EXPECT_EQ(r.body, R"({"a":{"b":"ż","y":true},"z":1})");
        EXPECT_EQ(r.header("authorization"), "Bearer tok");
    }

    // Another host name is another origin, even on this computer.
    const std::string other = "http://localhost:" + std::to_string(cloud.port()) + "/v1/new";
    cloud.queue("POST", "/v1/old", FakeReply::redirect(307, other));
    cloud.queue("POST", "/v1/new", FakeReply::json(200, nullptr));
    ASSERT_TRUE(post("/v1/old", "tok"));
    EXPECT_EQ(cloud.requests_to("POST", "/v1/new").back().header("authorization"), "");

    cloud.queue("POST", "/v1/old", FakeReply::redirect(302, "http://192.0.2.1/steal"));
    EXPECT_EQ(post("/v1/old").error(), "Brak polaczenia z " + url("/v1/old") +
                                           ": plain http is refused except to this computer; use https://");

    cloud.route("POST", "/v1/loop", [](const FakeRequest&) { return FakeReply::redirect(302, "/v1/loop"); });
    EXPECT_EQ(post("/v1/loop").error(), "Brak polaczenia z " + url("/v1/loop") + ": Maximum (10) redirects followed");
    EXPECT_EQ(cloud.requests_to("POST", "/v1/loop").size(), 11u);

    // A 3xx without a place to go is an answer like any other.
    cloud.queue("POST", "/v1/stay", FakeReply::text(302, ""));
    EXPECT_FALSE(post("/v1/stay"));
}

TEST(ApiBaseUrl, TrimsTrailingSlashesOnly) {
    Stored s;
    EXPECT_EQ(api_base_url(s), default_api_base_url());
    EXPECT_TRUE(default_api_base_url().starts_with("https://"));
    s.api_url = "https://api.example.com///";
    EXPECT_EQ(api_base_url(s), "https://api.example.com");
    s.api_url = "";
    EXPECT_EQ(api_base_url(s), "");
    s.api_url = " http://x/v1/ ";
    EXPECT_EQ(api_base_url(s), " http://x/v1/ ");

    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    EXPECT_EQ(stored_api_base_url(app), default_api_base_url());
    s.api_url = "https://inny.example/";
    ASSERT_TRUE(save_stored(app, s));
    EXPECT_EQ(stored_api_base_url(app), "https://inny.example");
}

TEST(ErrorBodies, CodeAndPathSegments) {
    EXPECT_EQ(error_code(R"({"code":"CONNECTOR_REVOKED","message":"m"})"), "CONNECTOR_REVOKED");
    EXPECT_EQ(error_code(R"({"code":5})"), std::nullopt);
    EXPECT_EQ(error_code(R"(["code"])"), std::nullopt);
    EXPECT_EQ(error_code("not json"), std::nullopt);
    EXPECT_EQ(error_code(""), std::nullopt);
    EXPECT_EQ(error_code(std::string(100000, '[')), std::nullopt);

    EXPECT_EQ(url_path_segment("job-1_a.B~"), "job-1_a.B~");
    EXPECT_EQ(url_path_segment("../admin?x=1#f"), "..%2Fadmin%3Fx%3D1%23f");
    EXPECT_EQ(url_path_segment(".."), "%2E%2E");
    EXPECT_EQ(url_path_segment("zł ó"), "z%C5%82%20%C3%B3");
}
