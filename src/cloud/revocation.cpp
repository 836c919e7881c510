#include "cloud/revocation.h"

#include "cloud/api_client.h"
#include "cloud/cloud_state.h"
#include "cloud/device_key.h"
#include "cloud/pending_pairing.h"
#include "cloud/stored.h"
#include "host/tray_status.h"

namespace orlenta {

void tell_pages(AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
    try {
        app.emit(event, payload);
    } catch (...) {
        // What changed stands either way.
    }
}

bool handle_revoked(AppHandle& app, std::string_view body) {
    if (error_code(body) != "CONNECTOR_REVOKED") return false;
    forget_pairing(app);
    tell_pages(app, "cloud:changed", nlohmann::ordered_json(std::string(REVOKED_TEXT)));
    return true;
}

void forget_pairing(AppHandle& app) {
    // First: a poll under way then saves no confirmation for the key about to be deleted.
    drop_pending_pairing(app);
    delete_device_key(app);
    (void)change_stored(app, [](Stored& s) {
        s.connector_id.reset();
        s.public_key.reset();
        s.identity.reset();
    });
    {
        CloudStateLock lock;
        if (!lock.broken()) lock.state().token.reset();
    }
    set_tray_status(app, TrayStatus::Unpaired, std::nullopt);
}

}  // namespace orlenta
