#pragma once
// A computer with a device key, a fake cloud service that knows it, and a tray: the setting of
// the pairing, status and heartbeat tests.
#include <gtest/gtest.h>

#include "cloud/cloud_state.h"
#include "cloud/device_key.h"
#include "cloud/pending_pairing.h"
#include "cloud/stored.h"
#include "host/tray_status.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"

namespace orlenta::test {

struct ConnectorTest : ::testing::Test {
    CloudTestScope scope;
    FakeCloud cloud;
    TempDir dir;
    FakeApp app;
    std::string public_key;

    ConnectorTest() {
        TRAY_STATUS_CACHE().value = {};
        app.config_dir = dir.path;
        EXPECT_TRUE(app.create_tray(TrayConfig{std::string(MAIN_TRAY_ID), {}, "Integrator Orlenta", {}, false}));
        auto key = load_device_key(app);
        EXPECT_TRUE(key);
        public_key = key->public_key;
        Stored unpaired;
        unpaired.api_url = cloud.base_url();
        EXPECT_TRUE(save_stored(app, unpaired));
    }

    static Identity azor(std::string connector_id = "c-1") {
        return Identity{connector_id, "o-1", "Lecznica Azor", "l-1", "Gabinet", "PC-1", "desktop", {"fiscal"}};
    }

    // Paired as connector `id`, known to the service.
    void pair(const std::string& id = "c-1") {
        // Unpairing deletes the key; the next one is made on loading.
        auto key = load_device_key(app);
        ASSERT_TRUE(key);
        public_key = key->public_key;
        cloud.add_device(id, public_key);
        Stored s = load_stored(app);
        s.connector_id = id;
        s.public_key = public_key;
        s.identity = azor(id);
        ASSERT_TRUE(save_stored(app, s));
    }

    std::string tooltip() { return app.trays.at(std::string(MAIN_TRAY_ID))->tooltip; }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& [name, payload] : app.events) names.push_back(name);
        return names;
    }
    std::optional<PendingPairing> pending() {
        CloudStateLock lock;
        return lock.state().pending;
    }
    // In progress as a pairing request leaves it: in CLOUD_STATE and on file.
    void set_pending(std::string id, std::string secret) {
        ASSERT_TRUE(keep_pending_pairing(app, PendingPairing{std::move(id), std::move(secret), public_key, "", 0}));
    }
    std::filesystem::path pending_file() const { return dir.path / PENDING_PAIRING_FILE; }
    std::optional<std::string> cached_token() {
        CloudStateLock lock;
        return lock.state().token;
    }
};

}  // namespace orlenta::test
