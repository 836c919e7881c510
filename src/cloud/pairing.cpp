#include "cloud/pairing.h"

#include <functional>

#include "cloud/api_client.h"
#include "cloud/cloud_state.h"
#include "cloud/device_key.h"
#include "cloud/pending_pairing.h"
#include "cloud/revocation.h"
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

// Sends a request that announces the key. While this folder is not paired, a refusal of the key
// as already paired means a pairing forgotten here left it at the service (its removal could not
// reach the keyring, say): a new key takes its place and the request goes once more, so that the
// computer can be paired again without the clinic's panel. Only this folder's own entry or
// device.key is replaced; the old entry without a folder, which another copy may be paired with,
// stays (see replace_forgotten_device_key). `public_key` ends as the key the answered request
// announced.
Result<JsonValue> announce_key(AppHandle& app, const Stored& stored, HttpClient& client, const std::string& url,
                               std::string& public_key,
                               const std::function<nlohmann::json(const std::string&)>& body_for) {
    std::optional<std::string> refusal;
    auto reply = post_json(client, url, std::nullopt, body_for(public_key), &refusal);
    if (reply || refusal != "CONNECTOR_KEY_IN_USE" || key_is_paired(stored)) return reply;
    auto fresh = replace_forgotten_device_key(app, public_key);
    if (!fresh) return fail(fresh.error());
    public_key = fresh->public_key;
    return post_json(client, url, std::nullopt, body_for(public_key));
}

const JsonValue* member(const JsonValue& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::string text_or_empty(const JsonValue& v, std::string_view key) {
    const JsonValue* m = member(v, key);
    return m && m->is_string() ? m->as_string() : std::string();
}

// Saves the new pairing with the key it announced; with `only_while`, only while that is still the
// pairing in progress: one forgotten meanwhile (an unpairing deleted its key) or replaced by a new
// code must not pair the computer. Checked under the lock of connector.json, which the unpairing
// takes after it has let go of the pairing in progress. Gives whether the computer is paired so
// now, also when a poll beside this one saved the same answer first. A token cached for an earlier
// pairing belongs to another connector and must not be sent on its behalf.
Result<bool> save_pairing(AppHandle& app, const Identity& identity, const std::string& public_key,
                          const PendingPairing* only_while = nullptr) {
    bool saved_beside = false;
    auto saved = change_stored_if(app, [&](Stored& s) {
        if (only_while && !is_current_pending_pairing(*only_while)) {
            saved_beside = s.connector_id == identity.connectorId && s.public_key == public_key;
            return false;
        }
        s.connector_id = identity.connectorId;
        s.public_key = public_key;
        s.identity = identity;
        return true;
    });
    if (!saved) return saved;
    if (!*saved) return saved_beside;
    CloudStateLock lock;
    if (!lock.broken()) lock.state().token.reset();
    return true;
}

// The service's answers after which the pairing cannot be confirmed any more.
bool pairing_is_over(std::string_view status, const std::optional<std::string>& refusal) {
    if (status == "expired" || status == "rejected") return true;
    return refusal == "CONNECTOR_PAIRING_EXPIRED" || refusal == "CONNECTOR_PAIRING_INVALID" ||
           refusal == "CONNECTOR_PAIRING_USED";
}

}  // namespace

Result<PairingCode> request_pairing(AppHandle& app) {
    const Stored stored = load_stored(app);
    auto public_key = announced_key(app, stored);
    if (!public_key) return fail(public_key.error());
    auto client = api_client();
    if (!client) return fail(client.error());
    auto reply = announce_key(app, stored, *client, api_base_url(stored) + "/v1/connector/pairings", *public_key,
                              device_body);
    if (!reply) return fail(reply.error());
    const JsonValue* id = member(*reply, "pairingId");
    if (!id || !id->is_string()) return fail("Serwer nie odeslal identyfikatora parowania.");
    const JsonValue* secret = member(*reply, "pollSecret");
    if (!secret || !secret->is_string()) return fail("Serwer nie odeslal sekretu odpytywania.");
    PairingCode code{text_or_empty(*reply, "code"), text_or_empty(*reply, "expiresAt")};
    // On file before the code is shown: once somebody confirms it, the service holds this key as
    // paired, and only this pairing can bring that here.
    const PendingPairing pending{id->as_string(), secret->as_string(), std::move(*public_key), code.expiresAt,
                                 service_now()};
    if (auto kept = keep_pending_pairing(app, pending); !kept) return fail(kept.error());
    return code;
}

Result<PollAnswer> poll_pending_pairing(AppHandle& app, const PendingPairing& pending) {
    const Stored stored = load_stored(app);
    auto client = api_client();
    if (!client) return fail(client.error());
    // The id comes from the service; encoded, it cannot reach another path.
    const std::string url =
        api_base_url(stored) + "/v1/connector/pairings/" + url_path_segment(pending.pairing_id) + "/poll";
    nlohmann::json body = nlohmann::json::object();
    body["pollSecret"] = pending.poll_secret;
    std::optional<std::string> refusal;
    auto reply = post_json(*client, url, std::nullopt, body, &refusal);
    if (!reply) {
        if (pairing_is_over({}, refusal)) drop_pending_pairing(app, &pending);
        return fail(reply.error());
    }
    const JsonValue* status = member(*reply, "status");
    PollAnswer answer{status && status->is_string() ? status->as_string() : std::string("pending"), std::nullopt};
    if (answer.status != "paired") {
        if (pairing_is_over(answer.status, std::nullopt)) drop_pending_pairing(app, &pending);
        return answer;
    }

    const JsonValue* connector = member(*reply, "connector");
    if (!connector) return fail("Serwer nie odeslal tozsamosci urzadzenia.");
    auto identity = identity_from_value(*connector);
    if (!identity) return fail("Nieczytelna odpowiedz: " + identity.error());
    auto saved = save_pairing(app, *identity, pending.public_key, &pending);
    if (!saved) return fail(saved.error());
    if (!*saved) return fail(std::string(NO_PAIRING_IN_PROGRESS_TEXT));
    drop_pending_pairing(app, &pending);
    set_tray_status(app, TrayStatus::Connected, identity->organizationName);
    // The windows that did not poll show it too: the settings window, and every window after the
    // poll of a start.
    tell_pages(app, PAIRING_CHANGED_EVENT, nullptr);
    answer.identity = std::move(*identity);
    return answer;
}

Result<PollAnswer> poll_pairing(AppHandle& app) {
    auto pending = current_pending_pairing();
    if (!pending) return fail(std::string(NO_PAIRING_IN_PROGRESS_TEXT));
    return poll_pending_pairing(app, *pending);
}

void resume_pending_pairing(AppHandle& app, const PendingPairing& pending, Clock& clock) {
    while (is_current_pending_pairing(pending)) {
        auto answer = poll_pending_pairing(app, pending);
        if (answer && answer->identity) {
            // The main page, which reads only this one, shows the pairing it did not ask for.
            tell_pages(app, "cloud:changed", nullptr);
            return;
        }
        // Asked about once more after its expiry (the code may have been confirmed in time, the
        // answer lost), then given up.
        if (pending_pairing_expired(pending, service_now())) {
            drop_pending_pairing(app, &pending);
            return;
        }
        clock.sleep(PAIRING_POLL_INTERVAL);
    }
}

Result<Identity> enroll_with_code(AppHandle& app, std::string_view code) {
    const Stored stored = load_stored(app);
    auto public_key = announced_key(app, stored);
    if (!public_key) return fail(public_key.error());
    auto client = api_client();
    if (!client) return fail(client.error());
    const std::string typed(trim_unicode(code));
    auto reply = announce_key(app, stored, *client, api_base_url(stored) + "/v1/connector/enroll", *public_key,
                              [&](const std::string& key) {
                                  nlohmann::json body = device_body(key);
                                  body["code"] = typed;
                                  return body;
                              });
    if (!reply) return fail(reply.error());
    auto identity = identity_from_value(*reply);
    if (!identity) return fail("Nieczytelna odpowiedz: " + identity.error());
    if (auto saved = save_pairing(app, *identity, *public_key); !saved) return fail(saved.error());
    set_tray_status(app, TrayStatus::Connected, identity->organizationName);
    tell_pages(app, PAIRING_CHANGED_EVENT, nullptr);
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
