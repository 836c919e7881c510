#include "cloud/pairing.h"

#include "cloud/token.h"
#include "connector_fixture.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

const std::string PAIRINGS = "/v1/connector/pairings";
const std::string ENROLL = "/v1/connector/enroll";

nlohmann::json identity_json(const std::string& id = "c-9") {
    return {{"connectorId", id}, {"organizationId", "o-9"}, {"organizationName", "Lecznica Burek"},
            {"locationId", nullptr}, {"locationName", nullptr}, {"name", "PC-9"}, {"kind", "desktop"},
            {"scopes", {"fiscal", "import"}}};
}

using PairingTest = ConnectorTest;

}  // namespace

TEST_F(PairingTest, ACodeShownHereIsConfirmedInThePanel) {
    cloud.queue("POST", PAIRINGS,
                FakeReply::json(200, {{"pairingId", "p/../1"}, {"pollSecret", "s-1"}, {"code", "K7-42"},
                                      {"expiresAt", "2026-12-14T03:00:00Z"}, {"extra", 1}}));
    auto code = request_pairing(app);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(pairing_code_to_json(*code).dump(), R"({"code":"K7-42","expiresAt":"2026-12-14T03:00:00Z"})");
    const auto req = cloud.requests_to("POST", PAIRINGS).at(0);
    EXPECT_EQ(req.header("authorization"), "");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body, nlohmann::json({{"appVersion", "0.3.0"}, {"fingerprint", device_fingerprint()},
                                        {"machineName", machine_name()}, {"os", os_text()},
                                        {"publicKey", public_key}}).dump());
    EXPECT_EQ(tooltip(), "Integrator Orlenta");  // asking for a code changes no status

    // The id is the service's; encoded, it stays one path segment.
    const std::string poll = PAIRINGS + "/p%2F..%2F1/poll";
    cloud.queue("POST", poll, FakeReply::json(200, {{"status", "pending"}}));
    cloud.queue("POST", poll, FakeReply::json(200, {{"status", "paired"}, {"connector", identity_json()}}));
    auto first = poll_pairing(app);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(poll_answer_to_json(*first).dump(), R"({"status":"pending","identity":null})");
    EXPECT_TRUE(pending());
    EXPECT_FALSE(load_stored(app).connector_id);

    auto second = poll_pairing(app);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(poll_answer_to_json(*second)["identity"]["organizationName"], "Lecznica Burek");
    EXPECT_EQ(cloud.requests_to("POST", poll).at(1).body, R"({"pollSecret":"s-1"})");
    const Stored saved = load_stored(app);
    EXPECT_EQ(saved.connector_id, "c-9");
    EXPECT_EQ(saved.public_key, public_key);
    EXPECT_EQ(saved.api_url, cloud.base_url());
    ASSERT_TRUE(saved.identity);
    EXPECT_EQ(nlohmann::json::parse(serialize_identity(*saved.identity)), identity_json());
    EXPECT_FALSE(pending());
    EXPECT_EQ(tooltip(), "Integrator Orlenta: połączono z Lecznica Burek");
}

TEST_F(PairingTest, PairingRequestAnswers) {
    struct Case {
        FakeReply reply;
        std::string want;  // the code answer, or the error text
    };
    const std::vector<Case> cases = {
        {FakeReply::json(200, {{"pairingId", "p-2"}, {"pollSecret", "s"}}), R"({"code":"","expiresAt":""})"},
        {FakeReply::json(200, {{"pairingId", ""}, {"pollSecret", ""}, {"code", 7}, {"expiresAt", {1}}}),
         R"({"code":"","expiresAt":""})"},
        {FakeReply::json(200, {{"pairingId", 5}, {"pollSecret", "s"}}), "Serwer nie odeslal identyfikatora parowania."},
        {FakeReply::json(200, {{"pairingId", "p-3"}}), "Serwer nie odeslal sekretu odpytywania."},
        {FakeReply::json(200, nlohmann::json::array()), "Serwer nie odeslal identyfikatora parowania."},
        {FakeReply::text(200, ""), "Serwer nie odeslal identyfikatora parowania."},
        {FakeReply::error(404, "NOT_FOUND"),
         "Ten serwer nie obsluguje jeszcze parowania urzadzen. Sprawdz „Adres serwera…”."},
    };
    for (const auto& c : cases) {
        set_pending("p-old", "s-old");
        cloud.queue("POST", PAIRINGS, c.reply);
        auto got = request_pairing(app);
        const bool ok = c.want.starts_with("{");
        EXPECT_EQ(got ? pairing_code_to_json(*got).dump() : got.error(), c.want);
        // A refused request keeps the pairing in progress; an accepted one replaces it.
        EXPECT_EQ(pending()->pairing_id == "p-old", !ok) << c.want;
    }
}

TEST_F(PairingTest, PollAnswers) {
    // Nothing pending: nothing is sent.
    EXPECT_EQ(poll_pairing(app).error(), "Nie ma rozpoczetego parowania.");
    EXPECT_TRUE(cloud.requests().empty());

    const std::string poll = PAIRINGS + "/p-1/poll";
    struct Case {
        FakeReply reply;
        std::string want;  // the answer, or the error text
    };
    const std::vector<Case> cases = {
        {FakeReply::json(200, nlohmann::json::object()), R"({"status":"pending","identity":null})"},
        {FakeReply::json(200, {{"status", 3}}), R"({"status":"pending","identity":null})"},
        {FakeReply::json(200, {{"status", "Paired"}, {"connector", identity_json()}}),
         R"({"status":"Paired","identity":null})"},
        {FakeReply::json(200, {{"status", "expired"}}), R"({"status":"expired","identity":null})"},
        {FakeReply::json(200, {{"status", "paired"}}), "Serwer nie odeslal tozsamosci urzadzenia."},
        {FakeReply::json(200, {{"status", "paired"}, {"connector", nullptr}}),
         "Nieczytelna odpowiedz: invalid type: null, expected struct Identity"},
        {FakeReply::json(200, {{"status", "paired"}, {"connector", {{"connectorId", "c"}}}}),
         "Nieczytelna odpowiedz: missing field `organizationId`"},
        {FakeReply::error(410, "CONNECTOR_PAIRING_EXPIRED"), "Kod wygasl. Popros o nowy w panelu."},
        {FakeReply::error(401, "CONNECTOR_REVOKED"), "Urzadzenie zostalo wyrejestrowane w panelu."},
        {FakeReply::text(200, "<html>"), "Nieczytelna odpowiedz serwera: "},
        {FakeReply::closed(), "Brak polaczenia z " + cloud.base_url() + poll + ": "},
    };
    set_pending("p-1", "s-1");
    for (const auto& c : cases) {
        cloud.queue("POST", poll, c.reply);
        auto got = poll_pairing(app);
        const std::string text = got ? poll_answer_to_json(*got).dump() : got.error();
        EXPECT_TRUE(text.starts_with(c.want)) << text;
        // Every answer but a saved "paired" keeps the pairing in progress and the computer unpaired.
        EXPECT_TRUE(pending());
        EXPECT_FALSE(load_stored(app).connector_id);
    }
    EXPECT_TRUE(app.events.empty());  // a revocation refusal is only reported here
    EXPECT_EQ(tooltip(), "Integrator Orlenta");
}

TEST_F(PairingTest, EnrollTrimsTheCodeSavesAndDropsTheEarlierToken) {
    pair("c-1");
    ASSERT_TRUE(access_token(app, load_stored(app)));
    ASSERT_TRUE(cached_token());
    set_pending("p-1", "s-1");

    cloud.queue("POST", ENROLL, FakeReply::json(200, identity_json("c-9")));
    auto identity = enroll_with_code(app, "\u00a0 AB-12\r\n\t");
    ASSERT_TRUE(identity) << identity.error();
    const auto req = cloud.requests_to("POST", ENROLL).at(0);
    EXPECT_EQ(req.header("authorization"), "");
    EXPECT_EQ(req.body, nlohmann::json({{"appVersion", "0.3.0"}, {"code", "AB-12"}, {"fingerprint", device_fingerprint()},
                                        {"machineName", machine_name()}, {"os", os_text()},
                                        {"publicKey", public_key}}).dump());
    EXPECT_EQ(load_stored(app).connector_id, "c-9");
    EXPECT_EQ(tooltip(), "Integrator Orlenta: połączono z Lecznica Burek");
    EXPECT_EQ(pending()->pairing_id, "p-1");
    // The token of connector c-1 must not be sent for c-9: the next one is asked for anew.
    EXPECT_FALSE(cached_token());
    cloud.add_device("c-9", public_key);
    ASSERT_TRUE(access_token(app, load_stored(app)));
    EXPECT_EQ(cloud.assertions().back().claims["sub"], "c-9");

    cloud.queue("POST", ENROLL, FakeReply::json(200, identity_json("c-10")));
    ASSERT_TRUE(enroll_with_code(app, " \u2003\n"));
    EXPECT_EQ(cloud.requests_to("POST", ENROLL).at(1).json()["code"], "");
}

TEST_F(PairingTest, EnrollFailuresChangeNothing) {
    pair("c-1");
    const std::string before = stored_to_text(load_stored(app));
    const std::vector<std::pair<FakeReply, std::string>> cases = {
        {FakeReply::json(200, {{"connectorId", "c-2"}}), "Nieczytelna odpowiedz: missing field `organizationId`"},
        {FakeReply::json(200, nullptr), "Nieczytelna odpowiedz: invalid type: null, expected struct Identity"},
        {FakeReply::error(409, "CONNECTOR_KEY_IN_USE"), "To urzadzenie jest juz sparowane z lecznica."},
        {FakeReply::error(400, "CONNECTOR_PAIRING_USED"), "Ten kod zostal juz uzyty."},
    };
    for (const auto& [reply, want] : cases) {
        cloud.queue("POST", ENROLL, reply);
        EXPECT_EQ(enroll_with_code(app, "AB-12").error(), want);
        EXPECT_EQ(stored_to_text(load_stored(app)), before);
    }
}

// The key a pairing saves is the key it announced, from the same load: by the time the service
// confirms, the keyring may have stopped answering or hold another key.
TEST_F(PairingTest, ThePairingSavesTheKeyItAnnounced) {
    const auto original = scope.store->secret();
    ASSERT_TRUE(original);
    struct Meanwhile {
        const char* name;
        std::function<void()> happen;
    };
    const std::vector<Meanwhile> changes = {
        {"the keyring stops answering", [s = scope.store] { s->no_answer = true; }},
        {"the keyring holds another key",
         [s = scope.store] { s->set_secret(base64url_encode(std::string(32, '\x07'))); }},
    };
    for (const bool by_code : {true, false}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(change.name) + (by_code ? ", code typed here" : ", code shown here"));
            scope.store->no_answer = false;
            scope.store->set_secret(original);
            Stored unpaired;
            unpaired.api_url = cloud.base_url();
            ASSERT_TRUE(save_stored(app, unpaired));
            std::string announced;
            if (by_code) {
                cloud.route("POST", ENROLL, [happen = change.happen](const FakeRequest&) {
                    happen();
                    return FakeReply::json(200, identity_json());
                });
                auto identity = enroll_with_code(app, "AB-12");
                ASSERT_TRUE(identity) << identity.error();
                announced = cloud.requests_to("POST", ENROLL).back().json()["publicKey"];
            } else {
                cloud.queue("POST", PAIRINGS, FakeReply::json(200, {{"pairingId", "p-1"}, {"pollSecret", "s-1"}}));
                ASSERT_TRUE(request_pairing(app));
                announced = cloud.requests_to("POST", PAIRINGS).back().json()["publicKey"];
                change.happen();
                cloud.queue("POST", PAIRINGS + "/p-1/poll",
                            FakeReply::json(200, {{"status", "paired"}, {"connector", identity_json()}}));
                auto answer = poll_pairing(app);
                ASSERT_TRUE(answer) << answer.error();
                EXPECT_EQ(answer->status, "paired");
            }
            EXPECT_EQ(announced, public_key);
            EXPECT_EQ(load_stored(app).public_key, announced);
            EXPECT_EQ(load_stored(app).connector_id, "c-9");
        }
    }
    scope.store->no_answer = false;
}

// Unpaired and without the keyring, a pairing announces a key of its own, kept in device.key. When
// the keyring comes back holding the key made before, the paired key is still the one in the
// file: the one the service knows.
TEST_F(PairingTest, APairingMadeWithoutTheKeyringKeepsItsKeyWhenTheKeyringReturns) {
    const auto in_keyring = scope.store->secret();
    scope.store->unreachable = true;
    cloud.queue("POST", ENROLL, FakeReply::json(200, identity_json()));
    auto identity = enroll_with_code(app, "AB-12");
    ASSERT_TRUE(identity) << identity.error();
    const std::string announced = cloud.requests_to("POST", ENROLL).at(0).json()["publicKey"];
    EXPECT_NE(announced, public_key);
    EXPECT_EQ(load_stored(app).public_key, announced);

    scope.store->unreachable = false;
    EXPECT_EQ(scope.store->secret(), in_keyring);
    auto key = load_device_key(app);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->public_key, announced);
    EXPECT_EQ(key->key_storage, "plik");
    cloud.add_device("c-9", announced);
    EXPECT_TRUE(access_token(app, load_stored(app)));
}
