#include "cloud/pairing.h"

#include "cloud/api_client.h"
#include "cloud/cloud_state.h"
#include "cloud/device_key.h"
#include "host/tray_status.h"
#include "util/text.h"

namespace orlenta {

namespace {

// The public half of the device key, the one a pairing announces and then saves: from one load,
// so that the key saved with the pairing is the key the service holds. The secret half is wiped
// as the key leaves scope.
Result<std::string> announced_key(AppHandle& app, const Stored& stored) {
    auto key = load_device_key(app, stored);
    if (!key) return fail(key.error());
    return key->public_key;
}

// The device as the pairing and enroll requests describe it; keys go out in byte order.
nlohmann::json device_body(const std::string& public_key) {
    nlohmann::json body = nlohmann::json::object();
    body["appVersion"] = app_version();
    body["fingerprint"] = device_fingerprint();
    body["machineName"] = machine_name();
    body["os"] = os_text();
    body["publicKey"] = public_key;
    return body;
}

const JsonValue* member(const JsonValue& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::string text_or_empty(const JsonValue& v, std::string_view key) {
    const JsonValue* m = member(v, key);
    return m && m->is_string() ? m->as_string() : std::string();
}

// Saves the new pairing with the key it announced. A token cached for an earlier pairing belongs
// to another connector and must not be sent on its behalf.
Status save_pairing(AppHandle& app, const Identity& identity, const std::string& public_key) {
    auto saved = change_stored(app, [&](Stored& s) {
        s.connector_id = identity.connectorId;
        s.public_key = public_key;
        s.identity = identity;
    });
    if (!saved) return saved;
    CloudStateLock lock;
    if (!lock.broken()) lock.state().token.reset();
    return {};
}

}  // namespace

Result<PairingCode> request_pairing(AppHandle& app) {
    const Stored stored = load_stored(app);
    auto public_key = announced_key(app, stored);
    if (!public_key) return fail(public_key.error());
    auto client = api_client();
    if (!client) return fail(client.error());
    auto reply =
        post_json(*client, api_base_url(stored) + "/v1/connector/pairings", std::nullopt, device_body(*public_key));
    if (!reply) return fail(reply.error());
    const JsonValue* id = member(*reply, "pairingId");
    if (!id || !id->is_string()) return fail("Serwer nie odeslal identyfikatora parowania.");
    const JsonValue* secret = member(*reply, "pollSecret");
    if (!secret || !secret->is_string()) return fail("Serwer nie odeslal sekretu odpytywania.");
    {
        CloudStateLock lock;
        if (!lock.broken())
            lock.state().pending = PendingPairing{id->as_string(), secret->as_string(), std::move(*public_key)};
    }
    return PairingCode{text_or_empty(*reply, "code"), text_or_empty(*reply, "expiresAt")};
}

Result<PollAnswer> poll_pairing(AppHandle& app) {
    std::optional<PendingPairing> pending;
    {
        CloudStateLock lock;
        if (!lock.broken()) pending = lock.state().pending;
    }
    if (!pending) return fail("Nie ma rozpoczetego parowania.");
    const Stored stored = load_stored(app);
    auto client = api_client();
    if (!client) return fail(client.error());
    // The id comes from the service; encoded, it cannot reach another path.
    const std::string url =
        api_base_url(stored) + "/v1/connector/pairings/" + url_path_segment(pending->pairing_id) + "/poll";
    nlohmann::json body = nlohmann::json::object();
    body["pollSecret"] = pending->poll_secret;
    auto reply = post_json(*client, url, std::nullopt, body);
    if (!reply) return fail(reply.error());
    const JsonValue* status = member(*reply, "status");
    PollAnswer answer{status && status->is_string() ? status->as_string() : std::string("pending"), std::nullopt};
    if (answer.status != "paired") return answer;

    const JsonValue* connector = member(*reply, "connector");
    if (!connector) return fail("Serwer nie odeslal tozsamosci urzadzenia.");
    auto identity = identity_from_value(*connector);
    if (!identity) return fail("Nieczytelna odpowiedz: " + identity.error());
    if (auto saved = save_pairing(app, *identity, pending->public_key); !saved) return fail(saved.error());
    {
        CloudStateLock lock;
        if (!lock.broken()) lock.state().pending.reset();
    }
    set_tray_status(app, TrayStatus::Connected, identity->organizationName);
    answer.identity = std::move(*identity);
    return answer;
}

Result<Identity> enroll_with_code(AppHandle& app, std::string_view code) {
    const Stored stored = load_stored(app);
    auto public_key = announced_key(app, stored);
    if (!public_key) return fail(public_key.error());
    auto client = api_client();
    if (!client) return fail(client.error());
    nlohmann::json body = device_body(*public_key);
    body["code"] = std::string(trim_unicode(code));
    auto reply = post_json(*client, api_base_url(stored) + "/v1/connector/enroll", std::nullopt, body);
    if (!reply) return fail(reply.error());
    auto identity = identity_from_value(*reply);
    if (!identity) return fail("Nieczytelna odpowiedz: " + identity.error());
    if (auto saved = save_pairing(app, *identity, *public_key); !saved) return fail(saved.error());
    set_tray_status(app, TrayStatus::Connected, identity->organizationName);
    return std::move(*identity);
}

nlohmann::ordered_json pairing_code_to_json(const PairingCode& code) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code.code;
    j["expiresAt"] = code.expiresAt;
    return j;
}

nlohmann::ordered_json poll_answer_to_json(const PollAnswer& answer) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["status"] = answer.status;
    j["identity"] = answer.identity ? identity_to_json(*answer.identity) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace orlenta
