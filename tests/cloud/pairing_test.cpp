#include "cloud/pairing.h"

#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/cloud_status.h"
#include "cloud/pending_pairing.h"
#include "cloud/token.h"
#include "connector_fixture.h"
#include "support/env_guard.h"
#include "support/keyring_control.h"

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

void write_text(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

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
    EXPECT_TRUE(app.events.empty());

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
    // Every window is told, with no payload: "cloud:changed" is the revocation's.
    ASSERT_EQ(event_names(), std::vector<std::string>{"cloud:pairing"});
    EXPECT_EQ(app.events[0].second, nullptr);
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
        {FakeReply::json(200, {{"status", "paired"}}), "Serwer nie odeslal tozsamosci urzadzenia."},
        {FakeReply::json(200, {{"status", "paired"}, {"connector", nullptr}}),
         "Nieczytelna odpowiedz: invalid type: null, expected struct Identity"},
        {FakeReply::json(200, {{"status", "paired"}, {"connector", {{"connectorId", "c"}}}}),
         "Nieczytelna odpowiedz: missing field `organizationId`"},
        {FakeReply::error(404, "NOT_FOUND"),
         "Ten serwer nie obsluguje jeszcze parowania urzadzen. Sprawdz „Adres serwera…”."},
        {FakeReply::error(500, "INTERNAL", "awaria"), "Serwer odpowiedzial 500: awaria"},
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
        // Every answer but a saved "paired", or one that ends the pairing, keeps the pairing in
        // progress (on file too) and the computer unpaired.
        EXPECT_TRUE(pending());
        EXPECT_TRUE(std::filesystem::exists(pending_file()));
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
    EXPECT_EQ(event_names(), std::vector<std::string>{"cloud:pairing"});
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
    EXPECT_TRUE(app.events.empty());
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

// The pairing in progress is on file, with what it takes to ask about it (the poll secret too, in a
// file of this user alone), before its code is shown, and gone once it is saved.
TEST_F(PairingTest, APairingConfirmedWhileTheProgramWasDownIsSavedAtTheNextStart) {
    cloud.queue("POST", PAIRINGS, FakeReply::json(200, {{"pairingId", "p-1"}, {"pollSecret", "s-1"}, {"code", "K7"},
                                                        {"expiresAt", "2999-01-01T00:00:00Z"}}));
    ASSERT_TRUE(request_pairing(app));
    const auto kept = pending();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->public_key, public_key);
    EXPECT_EQ(kept->expires_at, "2999-01-01T00:00:00Z");
    const auto on_file = nlohmann::json::parse(file_content(pending_file()));
    EXPECT_EQ(on_file, nlohmann::json({{"pairing_id", "p-1"}, {"poll_secret", "s-1"}, {"public_key", public_key},
                                       {"expires_at", "2999-01-01T00:00:00Z"}, {"requested_at", kept->requested_at}}));
    struct stat st {};
    ASSERT_EQ(::stat(pending_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The program ends (killed while its poll was under way) and starts again: the page knows of
    // no pairing, but the start asks about the one on file until the service says it was confirmed.
    reset_cloud_state();
    EXPECT_EQ(poll_pairing(app).error(), NO_PAIRING_IN_PROGRESS_TEXT);
    const std::string poll = PAIRINGS + "/p-1/poll";
    cloud.queue("POST", poll, FakeReply::json(200, {{"status", "pending"}}));
    cloud.queue("POST", poll, FakeReply::json(200, {{"status", "paired"}, {"connector", identity_json()}}));
    auto restored = restore_pending_pairing(app);
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(*restored);
    EXPECT_EQ(**restored, *kept);
    EXPECT_EQ(pending(), kept);
    resume_pending_pairing(app, **restored, scope.clock);
    EXPECT_EQ(cloud.requests_to("POST", poll).size(), 2u);
    EXPECT_EQ(scope.clock.sleeps(), std::vector<FakeClock::Duration>{PAIRING_POLL_INTERVAL});
    const Stored saved = load_stored(app);
    EXPECT_EQ(saved.connector_id, "c-9");
    EXPECT_EQ(saved.public_key, public_key);
    EXPECT_FALSE(pending());
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
    EXPECT_EQ(tooltip(), "Integrator Orlenta: połączono z Lecznica Burek");
    // The settings page follows the pairing's own event; the main page reads only "cloud:changed".
    EXPECT_EQ(event_names(), (std::vector<std::string>{"cloud:pairing", "cloud:changed"}));
    cloud.add_device("c-9", public_key);
    EXPECT_TRUE(access_token(app, load_stored(app)));

    // Nothing on file: nothing to ask about.
    reset_cloud_state();
    auto none = restore_pending_pairing(app);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Found at start past its expiry, a pairing is asked about once more (its code may have been
// confirmed in time) and then dropped; it ends the same way while the start asks about it.
TEST_F(PairingTest, APairingPastItsExpiryIsAskedAboutOnceMoreAndDropped) {
    const std::int64_t now = service_now();
    struct Case {
        const char* name;
        std::string expires_at;
        std::int64_t requested_at;
        std::vector<FakeReply> replies;
        bool paired;
    };
    const std::vector<Case> cases = {
        {"expired", "2020-01-01T00:00:00Z", now - 600, {FakeReply::json(200, {{"status", "pending"}})}, false},
        {"expired, service gone", "2020-01-01T00:00:00Z", now - 600, {FakeReply::closed()}, false},
        {"an expiry that cannot be read, asked for long ago", "soon", now - 7200,
         {FakeReply::json(200, {{"status", "pending"}})}, false},
        {"confirmed in time", "2020-01-01T00:00:00Z", now - 600,
         {FakeReply::json(200, {{"status", "paired"}, {"connector", identity_json()}})}, true},
        {"expired by its offset, the service failing", "2020-01-01T00:00:00+05:00", now - 600,
         {FakeReply::error(503, "UNAVAILABLE")}, false},
    };
    const std::string poll = PAIRINGS + "/p-1/poll";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_cloud_state();
        Stored unpaired;
        unpaired.api_url = cloud.base_url();
        ASSERT_TRUE(save_stored(app, unpaired));
        const std::size_t polls = cloud.requests_to("POST", poll).size();
        const PendingPairing expired{"p-1", "s-1", public_key, c.expires_at, c.requested_at};
        ASSERT_TRUE(keep_pending_pairing(app, expired));
        reset_cloud_state();
        for (const auto& r : c.replies) cloud.queue("POST", poll, r);
        auto restored = restore_pending_pairing(app);
        ASSERT_TRUE(restored && *restored);
        EXPECT_TRUE(pending_pairing_expired(**restored, now));
        resume_pending_pairing(app, **restored, scope.clock);
        EXPECT_EQ(cloud.requests_to("POST", poll).size(), polls + 1);
        EXPECT_FALSE(pending());
        EXPECT_FALSE(std::filesystem::exists(pending_file()));
        EXPECT_EQ(load_stored(app).connector_id.has_value(), c.paired);
    }
    EXPECT_TRUE(scope.clock.sleeps().empty());

    // Not yet past it: by the service's `expiresAt` (with its offset), else an hour after the request.
    const std::pair<PendingPairing, bool> expiries[] = {
        {{"p", "s", "k", "2999-01-01T00:00:00Z", 0}, false},
        {{"p", "s", "k", "1970-01-01T00:00:00Z", now}, true},
        {{"p", "s", "k", "", now - 3599}, false},
        {{"p", "s", "k", "2026-13-01T00:00:00Z", now - 3600}, true},
    };
    for (const auto& [p, expired] : expiries) EXPECT_EQ(pending_pairing_expired(p, now), expired) << p.expires_at;
}

// What the service says ends a pairing (expired or rejected, a code that expired, is unknown or
// was used) forgets it here too, on file as well.
TEST_F(PairingTest, AnAnswerThatEndsThePairingForgetsIt) {
    const std::string poll = PAIRINGS + "/p-1/poll";
    const std::vector<std::pair<FakeReply, std::string>> cases = {
        {FakeReply::json(200, {{"status", "expired"}}), R"({"status":"expired","identity":null})"},
        {FakeReply::json(200, {{"status", "rejected"}}), R"({"status":"rejected","identity":null})"},
        {FakeReply::error(410, "CONNECTOR_PAIRING_EXPIRED"), "Kod wygasl. Popros o nowy w panelu."},
        {FakeReply::error(404, "CONNECTOR_PAIRING_INVALID"), "Nie ma takiego kodu parowania."},
        {FakeReply::error(409, "CONNECTOR_PAIRING_USED"), "Ten kod zostal juz uzyty."},
    };
    for (const auto& [reply, want] : cases) {
        set_pending("p-1", "s-1");
        cloud.queue("POST", poll, reply);
        auto got = poll_pairing(app);
        EXPECT_EQ(got ? poll_answer_to_json(*got).dump() : got.error(), want);
        EXPECT_FALSE(pending());
        EXPECT_FALSE(std::filesystem::exists(pending_file()));
        EXPECT_EQ(poll_pairing(app).error(), NO_PAIRING_IN_PROGRESS_TEXT);
    }
    EXPECT_EQ(cloud.requests_to("POST", poll).size(), cases.size());
    EXPECT_FALSE(load_stored(app).connector_id);
}

// A poll copies the pairing in progress and asks the service; what happened meanwhile decides
// whether its confirmation may still be saved.
TEST_F(PairingTest, AConfirmationIsSavedOnlyForThePairingStillInProgress) {
    const std::string poll = PAIRINGS + "/p-1/poll";
    const PendingPairing newer{"p-2", "s-2", public_key, "", 0};
    struct Meanwhile {
        const char* name;
        std::function<void()> happen;
        bool paired;
        std::vector<std::string> told;  // the events sent: a poll that saved nothing sends none
    };
    const std::vector<Meanwhile> cases = {
        {"the computer is unpaired", [this] { unpair_device(app); }, false, {"cloud:pairing"}},
        {"a new code is asked for", [&] { ASSERT_TRUE(keep_pending_pairing(app, newer)); }, false, {}},
        // Two polls at once may both hear "paired": the second finds it saved.
        {"a poll beside it saved the answer",
         [this] {
             ASSERT_TRUE(change_stored(app, [&](Stored& st) {
                 st.connector_id = "c-9";
                 st.public_key = public_key;
             }));
             drop_pending_pairing(app);
         },
         true,
         {"cloud:pairing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored unpaired;
        unpaired.api_url = cloud.base_url();
        ASSERT_TRUE(save_stored(app, unpaired));
        auto key = load_device_key(app);
        ASSERT_TRUE(key);
        public_key = key->public_key;
        set_pending("p-1", "s-1");
        app.events.clear();
        const auto secret = scope.store->secret();
        cloud.route("POST", poll, [&](const FakeRequest&) {
            c.happen();
            return FakeReply::json(200, {{"status", "paired"}, {"connector", identity_json()}});
        });
        auto answer = poll_pairing(app);
        const Stored after = load_stored(app);
        if (c.paired) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, "paired");
            EXPECT_EQ(after.connector_id, "c-9");
            EXPECT_EQ(after.public_key, public_key);
        } else {
            EXPECT_EQ(answer ? answer->status : answer.error(), NO_PAIRING_IN_PROGRESS_TEXT);
            EXPECT_FALSE(after.connector_id || after.public_key || after.identity);
        }
        if (pending()) {
            EXPECT_EQ(*pending(), newer);
            EXPECT_EQ(file_content(pending_file()), pending_pairing_to_text(newer));
        } else {
            EXPECT_FALSE(std::filesystem::exists(pending_file()));
        }
        EXPECT_EQ(event_names(), c.told);
        // Unpaired meanwhile, the key is gone; else it stays.
        EXPECT_EQ(scope.store->secret().has_value(), std::string_view(c.name) != "the computer is unpaired");
        EXPECT_TRUE(secret);
    }
}

// Whatever stands at the file's name without a pairing in it is left alone and said, never
// followed; the next code asked for replaces it (a link as the link, not what it leads to).
TEST_F(PairingTest, AFileOfThePairingInProgressThatCannotBeUsedIsIgnored) {
    const auto elsewhere = dir.path / "elsewhere.json";
    const std::string valid = pending_pairing_to_text(PendingPairing{"p-1", "s-1", public_key, "", service_now()});
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
        bool replaced_by_a_request;
    };
    const std::vector<Case> cases = {
        {"damaged", [&] { write_text(pending_file(), "{\"pairing_id\": \"p-1\", "); }, "the file holds no pairing in progress: ", true},
        {"not a pairing", [&] { write_text(pending_file(), R"({"pairing_id": "p-1", "poll_secret": 5})"); },
         "the file holds no pairing in progress: invalid type: integer `5`, expected a string", true},
        {"a list", [&] { write_text(pending_file(), "[]"); },
         "the file holds no pairing in progress: invalid type: sequence, expected struct PendingPairing", true},
        {"a link", [&] { write_text(elsewhere, valid); std::filesystem::create_symlink(elsewhere, pending_file()); },
         "it is a link, which is not followed", true},
        {"a folder", [&] { std::filesystem::create_directories(pending_file() / "x"); }, "not a regular file", false},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(pending_file().c_str(), 0600), 0); }, "not a regular file", true},
        {"of another user",
         [&] {
             write_text(pending_file(), valid);
             ASSERT_EQ(::chown(pending_file().c_str(), 65534, 65534), 0);
         },
         "the file belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "of another user" && ::geteuid() != 0) continue;  // only root gives files away
        reset_cloud_state();
        std::filesystem::remove_all(pending_file());
        std::filesystem::remove_all(elsewhere);
        c.make();
        const auto requests = cloud.requests().size();
        auto restored = restore_pending_pairing(app);
        ASSERT_FALSE(restored);
        EXPECT_TRUE(restored.error().starts_with("Pomijam plik " + pending_file().string() + ": " + c.why))
            << restored.error();
        EXPECT_FALSE(pending());
        EXPECT_EQ(cloud.requests().size(), requests);

        cloud.queue("POST", PAIRINGS, FakeReply::json(200, {{"pairingId", "p-2"}, {"pollSecret", "s-2"}}));
        auto asked = request_pairing(app);
        if (c.replaced_by_a_request) {
            ASSERT_TRUE(asked) << asked.error();
            EXPECT_EQ(pending()->pairing_id, "p-2");
            EXPECT_EQ(file_content(pending_file()), pending_pairing_to_text(*pending()));
        } else {
            ASSERT_FALSE(asked);
            EXPECT_TRUE(asked.error().starts_with("Nie moge zapisac parowania w " + pending_file().string() + ": "))
                << asked.error();
            EXPECT_FALSE(pending());
        }
        if (std::filesystem::exists(elsewhere)) {
            EXPECT_EQ(file_content(elsewhere), valid);
        }
    }
    std::filesystem::remove_all(pending_file());
}

// The service still holds this computer's key as paired: a pairing forgotten here left it there
// (its removal could not reach the keyring). Unpaired here, the key is replaced where it is kept
// and the request goes once more, so that pairing works without the clinic's panel; paired here,
// the refusal stands.
TEST_F(PairingTest, AKeyAForgottenPairingLeftIsReplacedWhereItIsKept) {
    struct Case {
        const char* what;
        bool in_file;  // no keyring: the key lives in device.key
        bool by_code;
    };
    for (const Case& c : {Case{"keyring, code typed here", false, true}, Case{"keyring, code shown here", false, false},
                          Case{"device.key, code typed here", true, true},
                          Case{"device.key, code shown here", true, false}}) {
        SCOPED_TRACE(c.what);
        delete_device_key(app);
        scope.store->unreachable = c.in_file;
        auto old = load_device_key(app);
        ASSERT_TRUE(old) << old.error();
        ASSERT_EQ(old->key_storage, c.in_file ? "plik" : "system");
        const std::string left = old->public_key;
        const std::string path = c.by_code ? ENROLL : PAIRINGS;
        cloud.route("POST", path, [&](const FakeRequest& r) {
            if (r.json()["publicKey"] == left) return FakeReply::error(409, "CONNECTOR_KEY_IN_USE");
            return c.by_code ? FakeReply::json(200, identity_json())
                             : FakeReply::json(200, {{"pairingId", "p-1"}, {"pollSecret", "s-1"}});
        });
        const auto sent_before = cloud.requests_to("POST", path).size();
        if (c.by_code) {
            auto identity = enroll_with_code(app, "AB-12");
            ASSERT_TRUE(identity) << identity.error();
        } else {
            auto code = request_pairing(app);
            ASSERT_TRUE(code) << code.error();
        }
        const auto sent = cloud.requests_to("POST", path);
        ASSERT_EQ(sent.size(), sent_before + 2);
        const std::string announced = sent.back().json()["publicKey"];
        EXPECT_NE(announced, left);
        auto now = load_device_key(app);
        ASSERT_TRUE(now) << now.error();
        EXPECT_EQ(now->public_key, announced);
        EXPECT_EQ(now->key_storage, c.in_file ? "plik" : "system");
        if (c.by_code) EXPECT_EQ(load_stored(app).public_key, announced);
        else EXPECT_EQ(pending()->public_key, announced);

        // Paired here, the same refusal is the service's word and stands.
        Stored unpaired;
        unpaired.api_url = cloud.base_url();
        ASSERT_TRUE(save_stored(app, unpaired));
        drop_pending_pairing(app);
    }
    scope.store->unreachable = false;
    pair("c-1");
    cloud.route("POST", ENROLL, [](const FakeRequest&) { return FakeReply::error(409, "CONNECTOR_KEY_IN_USE"); });
    EXPECT_EQ(enroll_with_code(app, "AB-12").error(), "To urzadzenie jest juz sparowane z lecznica.");
    EXPECT_EQ(load_device_key(app)->public_key, public_key);
}

namespace {

// Three copies of the program on one keyring, each with a settings folder of its own: C, paired by
// an earlier version, whose keyring entry names no folder; then A, the default folder (whose that
// entry is as far as earlier versions could tell), and B pair with codes typed here. The service
// refuses a key it holds as paired. Each pairs with a key of its own, all three get tokens, also
// again after a restart, and the entry without a folder stays C's. `put_old` writes that entry,
// `old` reads it.
void three_copies_pair_and_stay_online(const std::function<void(const std::string&)>& put_old,
                                       const std::function<std::optional<std::string>()>& old) {
    TempDir home;
    EnvGuard env{{"HOME", home.path.c_str()}, {"XDG_CONFIG_HOME", nullptr}};
    FakeCloud cloud;
    std::map<std::string, std::string> paired;  // public key -> connector
    cloud.route("POST", ENROLL, [&](const FakeRequest& r) {
        const std::string key = r.json()["publicKey"];
        if (paired.count(key)) return FakeReply::error(409, "CONNECTOR_KEY_IN_USE");
        const std::string id = "c-" + r.json()["code"].get<std::string>();
        paired[key] = id;
        cloud.add_device(id, key);
        return FakeReply::json(200, identity_json(id));
    });
    struct Copy {
        std::string name;
        FakeApp app;
    };
    std::vector<std::unique_ptr<Copy>> copies;
    for (const std::string name : {"C", "A", "B"}) {
        auto copy = std::make_unique<Copy>();
        copy->name = name;
        copy->app.config_dir = name == "A" ? home.path / ".config" / "com.orlenta.tessavo-extractor"
                                           : home.path / ("config-" + name) / "com.orlenta.tessavo-extractor";
        Stored unpaired;
        unpaired.api_url = cloud.base_url();
        ASSERT_TRUE(save_stored(copy->app, unpaired));
        copies.push_back(std::move(copy));
    }

    // C, as an earlier version left it.
    const std::string old_seed = base64url_encode(std::string(32, '\x0c'));
    const std::string old_key = device_key_from_seed(*decode_device_key(old_seed), "system").public_key;
    put_old(old_seed);
    paired[old_key] = "c-C";
    cloud.add_device("c-C", old_key);
    Stored c = load_stored(copies[0]->app);
    c.connector_id = "c-C";
    c.public_key = old_key;
    c.identity = identity_from_value(*parse_json(identity_json("c-C").dump())).value();
    ASSERT_TRUE(save_stored(copies[0]->app, c));

    std::set<std::string> keys = {old_key};
    for (std::size_t i = 1; i < copies.size(); ++i) {
        SCOPED_TRACE(copies[i]->name);
        auto identity = enroll_with_code(copies[i]->app, copies[i]->name);
        ASSERT_TRUE(identity) << identity.error();
        EXPECT_EQ(identity->connectorId, "c-" + copies[i]->name);
        const auto key = load_stored(copies[i]->app).public_key;
        ASSERT_TRUE(key);
        EXPECT_TRUE(keys.insert(*key).second) << "a key of another copy";
        EXPECT_EQ(paired.at(*key), "c-" + copies[i]->name);
    }
    for (bool restarted : {false, true}) {
        if (restarted) reset_cloud_state();
        for (auto& copy : copies) {
            SCOPED_TRACE(copy->name + (restarted ? " after a restart" : ""));
            auto token = access_token(copy->app, load_stored(copy->app));
            EXPECT_TRUE(token) << token.error();
            auto key = load_device_key(copy->app);
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(key->key_storage, "system");
            EXPECT_EQ(paired.at(key->public_key), "c-" + copy->name);
        }
    }
    EXPECT_EQ(old(), old_seed);
    for (auto& copy : copies) delete_device_key(copy->app);
}

}  // namespace

TEST(TwoCopies, EachSettingsFolderPairsWithAKeyOfItsOwnAndAllStayOnline) {
    CloudTestScope scope;
    scope.store->keep_entries_by_folder();
    three_copies_pair_and_stay_online([&](const std::string& seed) { scope.store->set_old_secret(seed); },
                                      [&] { return scope.store->old_secret(); });
}

// The same on a real keyring (see tests/CMakeLists.txt).
TEST(SecretServiceLiveCopies, EachSettingsFolderPairsWithAKeyOfItsOwnAndAllStayOnline) {
    if (!secret_service_setup_is("login")) GTEST_SKIP() << "needs a private Secret Service";
    CloudTestScope scope;
    cloud_platform().store = system_credential_store();
    three_copies_pair_and_stay_online(
        [](const std::string& seed) { ASSERT_TRUE(write_old_style_entry(seed)); },
        []() -> std::optional<std::string> {
            for (const auto& e : device_key_entries().value_or(std::vector<std::string>{}))
                if (e.starts_with("=")) return e.substr(1);
            return std::nullopt;
        });
}
