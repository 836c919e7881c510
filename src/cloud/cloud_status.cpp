#include "cloud/cloud_status.h"

#include <algorithm>

#include "cloud/api_client.h"
#include "cloud/cloud_state.h"
#include "cloud/device_key.h"
#include "cloud/revocation.h"
#include "cloud/token.h"
#include "host/tray_status.h"
#include "util/text.h"

namespace orlenta {

namespace {

std::string self_url(const Stored& stored) { return api_base_url(stored) + "/v1/connector/self"; }

// The check failed: the tray shows whether a pairing is still there (a revocation may have
// forgotten it meanwhile).
CloudStatus offline(AppHandle& app, CloudStatus status, std::string message) {
    status.message = std::move(message);
    const bool still_paired = load_stored(app).connector_id.has_value();
    set_tray_status(app, still_paired ? TrayStatus::Offline : TrayStatus::Unpaired, std::nullopt);
    return status;
}

void refresh_identity(Identity& identity, const JsonValue& reply) {
    if (!reply.is_object()) return;
    if (const JsonValue* name = reply.find("name"); name && name->is_string()) identity.name = name->as_string();
    if (const JsonValue* loc = reply.find("locationName"); loc && loc->is_string())
        identity.locationName = loc->as_string();
    if (const JsonValue* scopes = reply.find("scopes"); scopes && scopes->is_array()) {
        identity.scopes.clear();
        for (const auto& s : scopes->items())
            if (s.is_string()) identity.scopes.push_back(s.as_string());
    }
}

}  // namespace

Result<CloudStatus> read_cloud_status(AppHandle& app, StatusAfter after) {
    const Stored stored = load_stored(app);
    CloudStatus status;
    std::optional<std::string> key_failure;
    {
        auto key = load_device_key(app, stored);
        if (key) status.key_storage = key->key_storage;
        // A paired computer whose key is not to be had still shows its pairing and why it cannot
        // reach the service, so that it can be unpaired and paired again; so does any status that
        // follows a change already made.
        else if (stored.connector_id || after == StatusAfter::Change) key_failure = key.error();
        else return fail(key.error());
    }
    status.api_url = api_base_url(stored);
    status.paired = stored.connector_id.has_value();
    status.identity = stored.identity;
    if (!status.paired) {
        status.message = key_failure ? *key_failure : std::string(NOT_PAIRED_TEXT);
        set_tray_status(app, TrayStatus::Unpaired, std::nullopt);
        return status;
    }
    if (key_failure) return offline(app, std::move(status), std::move(*key_failure));
    auto token = access_token(app, stored);
    if (!token) return offline(app, std::move(status), token.error());
    auto client = api_client();
    if (!client) return offline(app, std::move(status), client.error());
    auto reply = client->send("GET", self_url(stored), {{"Authorization", "Bearer " + *token}}, {});
    if (!reply) return offline(app, std::move(status), "Brak polaczenia z serwerem: " + reply.error());
    if (reply->status < 200 || reply->status > 299) {
        handle_revoked(app, reply->body);
        return offline(app, std::move(status), server_error_message(reply->status, reply->body));
    }
    auto value = reply_json(*reply);
    if (!value) return offline(app, std::move(status), value.error());
    if (!stored.identity) return offline(app, std::move(status), "Brak zapisanej tozsamosci urzadzenia.");
    Identity identity = *stored.identity;
    refresh_identity(identity, *value);
    status.online = true;
    status.message = "Polaczono z lecznica " + identity.organizationName + ".";
    set_tray_status(app, TrayStatus::Connected, identity.organizationName);
    status.identity = std::move(identity);
    return status;
}

Result<std::string> clean_api_url(std::string_view url) {
    std::string cleaned(trim_unicode(url));
    while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
    // Saved in lower case: the push channel and every later comparison read the scheme so.
    cleaned = with_lower_case_scheme(cleaned);
    if (!cleaned.starts_with("https://") && !cleaned.starts_with("http://")) return fail(std::string(BAD_ADDRESS_TEXT));
    if (cleaned.starts_with("http://") && is_absolute_url(cleaned) && !is_loopback_http_url(cleaned))
        return fail(std::string(PLAIN_HTTP_ADDRESS_TEXT));
    // Every request goes to the saved address: one the request library would cut at a NUL or read
    // otherwise than it is shown must not be saved, nor one too long for the state file to load.
    if (cleaned.size() > API_URL_MAX_BYTES) return fail(std::string(LONG_ADDRESS_TEXT));
    const bool odd_byte = std::any_of(cleaned.begin(), cleaned.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
    });
    if (odd_byte || !check_request_url(cleaned)) return fail(std::string(INVALID_ADDRESS_TEXT));
    return cleaned;
}

Status set_api_url(AppHandle& app, std::string_view url) {
    auto cleaned = clean_api_url(url);
    if (!cleaned) return fail(cleaned.error());
    if (auto saved = change_stored(app, [&](Stored& s) { s.api_url = *cleaned; }); !saved) return saved;
    CloudStateLock lock;
    if (!lock.broken()) lock.state().token.reset();
    return {};
}

void unpair_device(AppHandle& app) {
    const Stored stored = load_stored(app);
    if (stored.connector_id) {
        // The pairing is forgotten here whatever the service says, so every outcome is dropped.
        auto token = access_token(app, stored);
        auto client = token ? api_client() : Result<HttpClient>(fail(token.error()));
        if (token && client)
            (void)client->send("DELETE", self_url(stored), {{"Authorization", "Bearer " + *token}}, {});
    }
    forget_pairing(app);
    tell_pages(app, PAIRING_CHANGED_EVENT, nullptr);
}

nlohmann::ordered_json serialize_cloud_status(const CloudStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["api_url"] = s.api_url;
    j["paired"] = s.paired;
    j["identity"] = s.identity ? identity_to_json(*s.identity) : nlohmann::ordered_json(nullptr);
    j["key_storage"] = s.key_storage;
    j["online"] = s.online;
    j["message"] = s.message;
    return j;
}

}  // namespace orlenta
