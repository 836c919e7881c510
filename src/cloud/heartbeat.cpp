/*
 * Reports a paired computer to the service in an endless cycle of sleep and send, and shows the
 * outcome in the tray. Each pass reads the stored state afresh, so a pairing saved or forgotten
 * between passes needs no signal to the loop. Of the reply only the status counts, except on a
 * refusal, whose body may end the pairing.
 */
#include "cloud/heartbeat.h"

#include "cloud/api_client.h"
#include "cloud/device_key.h"
#include "cloud/revocation.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "host/tray_status.h"

namespace orlenta {

namespace {

// Sends one heartbeat; gives whether the service took it.
bool send_heartbeat(AppHandle& app, const Stored& stored) {
    auto token = access_token(app, stored);
    if (!token) return false;
    auto client = api_client();
    if (!client) return false;
    nlohmann::json body = nlohmann::json::object();
    body["appVersion"] = app_version();
    body["machineName"] = machine_name();
    body["os"] = os_text();
    // Bytes that are not valid UTF-8, in a machine name say, go out as U+FFFD; the default handler
    // would throw.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto reply = client->send("POST", api_base_url(stored) + "/v1/connector/heartbeat",
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}}, text);
    if (!reply) return false;
    if (reply->status >= 400) {
        handle_revoked(app, reply->body);
        return false;
    }
    return true;
}

}  // namespace

void heartbeat_pass(AppHandle& app) {
    const Stored stored = load_stored(app);
    if (!stored.connector_id) return;
    if (send_heartbeat(app, stored)) {
        std::optional<std::string> organisation;
        if (stored.identity) organisation = stored.identity->organizationName;
        set_tray_status(app, TrayStatus::Connected, organisation);
        return;
    }
    // Loaded again because handle_revoked may have cleared connector_id during the send, while
    // `stored` still holds the old one.
    const bool still_paired = load_stored(app).connector_id.has_value();
    set_tray_status(app, still_paired ? TrayStatus::Offline : TrayStatus::Unpaired, std::nullopt);
}

void heartbeat_loop(AppHandle& app, Clock& clock) {
    for (;;) {
        clock.sleep(HEARTBEAT_INTERVAL);
        try {
            heartbeat_pass(app);
        } catch (...) {
            // A pass that broke off is retried by the next one, like any other failure.
        }
    }
}

void heartbeat_loop(AppHandlePtr app) { heartbeat_loop(*app, system_clock()); }

}  // namespace orlenta
