#include "cloud/cloud_status.h"

#include "cloud/api_client.h"
#include "connector_fixture.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

const std::string SELF = "/v1/connector/self";

using CloudStatusTest = ConnectorTest;

std::string status_json(const Result<CloudStatus>& s) { return s ? serialize_cloud_status(*s).dump() : s.error(); }

}  // namespace

TEST_F(CloudStatusTest, UnpairedAsksNothing) {
    auto status = read_cloud_status(app);
    EXPECT_EQ(status_json(status), R"({"api_url":")" + cloud.base_url() +
                                       R"(","paired":false,"identity":null,"key_storage":"system","online":false,)"
                                       R"("message":"Urzadzenie nie jest sparowane z zadna lecznica."})");
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(tooltip(), "Integrator Orlenta: niesparowany");
}

TEST_F(CloudStatusTest, AKeyThatCannotBeLoadedFailsTheCallAndLeavesTheTray) {
    scope.store->read_fails = true;
    auto status = read_cloud_status(app);
    EXPECT_FALSE(status);
    EXPECT_EQ(tooltip(), "Integrator Orlenta");
}

// Paired, a key that is not to be had is said in the paired status, with the pairing shown, so
// that the computer can be unpaired and paired again; nothing is written meanwhile.
TEST_F(CloudStatusTest, APairedComputerWithoutItsKeySaysWhyAndCanBeUnpaired) {
    pair();
    scope.store->set_secret(base64url_encode(std::string(32, '\x07')));
    const std::string connector = stored_to_text(load_stored(app));
    auto status = read_cloud_status(app);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->paired);
    EXPECT_FALSE(status->online);
    EXPECT_EQ(status->key_storage, "");
    EXPECT_EQ(status->message, KEY_MISMATCH_TEXT);
    EXPECT_EQ(status->identity->organizationName, "Lecznica Azor");
    EXPECT_EQ(tooltip(), "Integrator Orlenta: bez łączności");
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(stored_to_text(load_stored(app)), connector);
    EXPECT_EQ(scope.store->writes, 1);  // the fixture's key only

    unpair_device(app);
    auto after = read_cloud_status(app);
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after->paired);
    EXPECT_EQ(after->key_storage, "system");
}

TEST_F(CloudStatusTest, TheServiceRefreshesTheShownIdentity) {
    pair();
    struct Case {
        nlohmann::json reply;
        std::string name, location;
        std::vector<std::string> scopes;
    };
    const std::vector<Case> cases = {
        {nlohmann::json::object(), "PC-1", "Gabinet", {"fiscal"}},
        {{{"name", "Recepcja"}, {"locationName", "Filia"}, {"scopes", {1, "import", "fiscal"}}},
         "Recepcja", "Filia", {"import", "fiscal"}},
        {{{"name", 5}, {"locationName", nullptr}, {"scopes", nlohmann::json::array()}}, "PC-1", "Gabinet", {}},
        {nlohmann::json::array(), "PC-1", "Gabinet", {"fiscal"}},
    };
    for (const auto& c : cases) {
        cloud.queue("GET", SELF, FakeReply::json(200, c.reply));
        auto status = read_cloud_status(app);
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->paired && status->online);
        EXPECT_EQ(status->message, "Polaczono z lecznica Lecznica Azor.");
        EXPECT_EQ(status->identity->name, c.name);
        EXPECT_EQ(status->identity->locationName, c.location);
        EXPECT_EQ(status->identity->scopes, c.scopes);
        EXPECT_EQ(tooltip(), "Integrator Orlenta: połączono z Lecznica Azor");
    }
    // Shown, never saved.
    EXPECT_EQ(load_stored(app).identity->name, "PC-1");
    const auto req = cloud.requests_to("GET", SELF).at(0);
    EXPECT_EQ(cloud.authorized_device(req), "c-1");
}

TEST_F(CloudStatusTest, FailedChecksShowOffline) {
    pair();
    struct Case {
        FakeReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {FakeReply::error(500, "INTERNAL", "awaria"), "Serwer odpowiedzial 500: awaria"},
        {FakeReply::error(403, "CONNECTOR_SUSPENDED"),
         "Urzadzenie jest zawieszone w panelu. Wznow je tam, zeby znowu dzialalo."},
        {FakeReply::text(200, "not json"), "parse error at line 1"},
        {FakeReply::closed(), "Brak polaczenia z serwerem: "},
    };
    for (const auto& c : cases) {
        TRAY_STATUS_CACHE().value = {};
        cloud.queue("GET", SELF, c.reply);
        auto status = read_cloud_status(app);
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->message.starts_with(c.message)) << status->message;
        EXPECT_TRUE(status->paired);
        EXPECT_FALSE(status->online);
        EXPECT_EQ(status->identity->name, "PC-1");
        EXPECT_EQ(tooltip(), "Integrator Orlenta: bez łączności");
    }
    EXPECT_EQ(load_stored(app).connector_id, "c-1");

    // Paired without a stored identity: the check succeeds but there is no clinic to name.
    Stored s = load_stored(app);
    s.identity.reset();
    ASSERT_TRUE(save_stored(app, s));
    cloud.queue("GET", SELF, FakeReply::json(200, nlohmann::json::object()));
    EXPECT_EQ(read_cloud_status(app)->message, "Brak zapisanej tozsamosci urzadzenia.");
    EXPECT_EQ(tooltip(), "Integrator Orlenta: bez łączności");
}

TEST_F(CloudStatusTest, ARevocationSeenByTheCheckForgetsThePairing) {
    for (bool at_token : {false, true}) {
        TRAY_STATUS_CACHE().value = {};
        app.events.clear();
        reset_cloud_state();
        pair();
        if (at_token)
            cloud.revoke_device("c-1");
        else
            cloud.queue("GET", SELF, FakeReply::error(401, "CONNECTOR_REVOKED"));

        auto status = read_cloud_status(app);
        ASSERT_TRUE(status) << status.error();
        // This answer still says what the call began with; the event sends the page back.
        EXPECT_TRUE(status->paired);
        EXPECT_FALSE(status->online);
        EXPECT_EQ(status->message, "Urzadzenie zostalo wyrejestrowane w panelu.");
        EXPECT_EQ(tooltip(), "Integrator Orlenta: niesparowany");
        EXPECT_EQ(event_names(), std::vector<std::string>{"cloud:changed"});
        EXPECT_FALSE(load_stored(app).connector_id);
        EXPECT_FALSE(read_cloud_status(app)->paired);
    }
}

TEST_F(CloudStatusTest, ServerAddresses) {
    const std::string long_host = "https://" + std::string(10 * 1024, 'a') + ".example";
    const std::string no_https(BAD_ADDRESS_TEXT), plain_http(PLAIN_HTTP_ADDRESS_TEXT);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  https://api.example.com/ \n", "https://api.example.com"},
        {"\u00a0https://api.example.com///", "https://api.example.com"},
        {"https://api.example.com/v2", "https://api.example.com/v2"},
        {"https://user:haslo@api.example.com", "https://user:haslo@api.example.com"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://127.9.9.9", "http://127.9.9.9"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        // A scheme's letters may be in either case; it is saved in lower case, the rest as given.
        {"HTTPS://Api.Example.com/V2/", "https://Api.Example.com/V2"},
        {"Https://api.example.com", "https://api.example.com"},
        {"hTtPs://api.example.com.", "https://api.example.com."},
        {"https://api.example.com.", "https://api.example.com."},
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"Http://localhost:3000/", "http://localhost:3000"},
        // Refused, saying what is wrong: no https, another scheme, plain http to another computer
        // (a name with a dot at its end included, which the resolver may send anywhere).
        {"https://", no_https},
        {"HTTPS://", no_https},
        {"", no_https},
        {"   ", no_https},
        {"ftp://api.example.com", no_https},
        {"FTP://api.example.com", no_https},
        {"api.example.com", no_https},
        {"https:/api.example.com", no_https},
        {"http://api.example.com", plain_http},
        {"HTTP://api.example.com", plain_http},
        {"Http://api.example.com.", plain_http},
        {"http://localhost.:3000", plain_http},
        {"HTTP://127.0.0.1.", plain_http},
        {"http://10.0.0.1", plain_http},
        {"http://localhost@evil.example", plain_http},
        {"http://127.0.0.1.evil.example", plain_http},
        {"http://" + std::string(10 * 1024, 'b'), plain_http},
    };
    for (const auto& [given, answer] : cases) {
        auto got = clean_api_url(given);
        EXPECT_EQ(got ? *got : got.error(), answer) << given.substr(0, 60);
    }

    // What every request would read otherwise than it is saved and shown, or could not go to at
    // all, and what would make the state file too large to load again, pairing and all.
    const std::string invalid =
        "Adres serwera jest niepoprawny: bez spacji i znakow sterujacych, z nazwa serwera po https://.";
    const std::string nul(1, '\0');
    const std::string path2048 = "https://api.example.com/" + std::string(2048 - 24, 'p');
    const std::vector<std::pair<std::string, std::string>> unusable = {
        {"https://a b", invalid},
        {"https://api.example.com" + nul + ".evil.example", invalid},
        {"http://127.0.0.1" + nul + ".evil.example", invalid},
        {"https://api.example.com/v1\tx", invalid},
        {"https://api.example.com/\x7f", invalid},
        {"https://:443", invalid},
        {"https://[::1", invalid},
        {path2048, path2048},
        {path2048 + "p", "Adres serwera jest za dlugi (najwyzej 2048 znakow)."},
        {long_host, "Adres serwera jest za dlugi (najwyzej 2048 znakow)."},
    };
    for (const auto& [given, answer] : unusable) {
        auto got = clean_api_url(given);
        EXPECT_EQ(got ? *got : got.error(), answer) << given.substr(0, 60);
    }
    // Refused before anything is saved.
    const auto before = load_stored(app).api_url;
    EXPECT_EQ(set_api_url(app, "https://api.example.com" + nul).error(), invalid);
    EXPECT_EQ(set_api_url(app, "https://" + std::string(66000, 'a')).error(),
              "Adres serwera jest za dlugi (najwyzej 2048 znakow).");
    EXPECT_EQ(load_stored(app).api_url, before);
}

TEST_F(CloudStatusTest, ANewAddressKeepsThePairingAndDropsTheToken) {
    pair();
    ASSERT_TRUE(read_cloud_status(app));
    {
        CloudStateLock lock;
        ASSERT_TRUE(lock.state().token);
        lock.state().pending = PendingPairing{"p", "s", {}, {}, 0};
    }
    ASSERT_TRUE(set_api_url(app, " " + cloud.base_url() + "/v9/ "));
    const Stored s = load_stored(app);
    EXPECT_EQ(s.api_url, cloud.base_url() + "/v9");
    EXPECT_EQ(s.connector_id, "c-1");
    EXPECT_TRUE(s.identity);
    EXPECT_FALSE(cached_token());
    EXPECT_TRUE(pending());

    EXPECT_EQ(set_api_url(app, "http://192.168.1.5").error(), PLAIN_HTTP_ADDRESS_TEXT);
    EXPECT_EQ(load_stored(app).api_url, cloud.base_url() + "/v9");
}

TEST_F(CloudStatusTest, UnpairingTellsTheServiceAndForgetsInAnyCase) {
    pair();
    set_pending("p", "s");
    unpair_device(app);
    const auto del = cloud.requests_to("DELETE", SELF);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(cloud.authorized_device(del[0]), "c-1");
    // Nothing to send, so no form content type or length either.
    EXPECT_EQ(del[0].header("content-type"), "");
    EXPECT_EQ(del[0].header("content-length"), "");
    EXPECT_EQ(del[0].body, "");
    EXPECT_FALSE(load_stored(app).connector_id);
    EXPECT_EQ(load_stored(app).api_url, cloud.base_url());
    EXPECT_FALSE(pending());
    EXPECT_EQ(tooltip(), "Integrator Orlenta: niesparowany");
    // Told with the pairing's own event: "cloud:changed" would read as a revocation.
    ASSERT_EQ(event_names(), std::vector<std::string>{"cloud:pairing"});
    EXPECT_EQ(app.events[0].second, nullptr);

    // The service cannot be reached at all: the computer is unpaired all the same.
    std::string gone;
    {
        FakeCloud stopped;
        gone = stopped.base_url();
    }
    ASSERT_TRUE(set_api_url(app, gone));
    pair();
    TRAY_STATUS_CACHE().value = {};
    unpair_device(app);
    EXPECT_FALSE(load_stored(app).connector_id);
    EXPECT_FALSE(scope.store->secret());
    EXPECT_EQ(tooltip(), "Integrator Orlenta: niesparowany");
    // A refusal of the removal changes nothing either.
    ASSERT_TRUE(set_api_url(app, cloud.base_url()));
    pair();
    cloud.queue("DELETE", SELF, FakeReply::error(500, "INTERNAL"));
    unpair_device(app);
    EXPECT_FALSE(load_stored(app).connector_id);
    // Unpaired already: nothing is sent.
    const auto before = cloud.requests().size();
    unpair_device(app);
    EXPECT_EQ(cloud.requests().size(), before);
}
