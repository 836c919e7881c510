/*
 * Gives each update test a fresh program folder, fake server, clock and tray, and points the
 * process-wide update platform at them. The constructor resets the shared update state and
 * overwrites the platform settings; the destructor puts back the saved ones, so tests in one
 * process don't affect each other. Tests publish signed releases or plant a pending one directly,
 * then read back the status events the program sent.
 */
#pragma once
// A computer whose program checks a fake release server on loopback, signed with test keys
// made by minisign, with a fixed wall clock and a tray.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/stored.h"
#include "host/tray_status.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "support/fake_cloud/fake_cloud.h"
#include "support/fake_cloud/fake_releases.h"
#include "support/release_signing.h"
#include "update/update_platform.h"
#include "update/update_record.h"
#include "update/update_status.h"

namespace orlenta::test {

struct UpdateTest : ::testing::Test {
    // Static and created only when missing, so the key pairs are made once and shared by every
    // test built on this fixture.
    static inline std::unique_ptr<SigningKey> key;
    static inline std::unique_ptr<SigningKey> other_key;

    static void SetUpTestSuite() {
        if (!key) key = std::make_unique<SigningKey>();
        if (!other_key) other_key = std::make_unique<SigningKey>();
    }

    FakeCloud cloud;
    FakeReleases releases{cloud};
    TempDir dir;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    // Copied while members are initialised, before the constructor body changes the platform.
    UpdatePlatform saved = update_platform();
    FakeClock clock;

    UpdateTest() {
        reset_update_state();
        app->config_dir = dir.path;
        app->mutable_context().updater["pubkey"] = key->pubkey_b64();
        // EXPECT rather than ASSERT, because ASSERT returns from the function and can't be used in
        // a constructor.
        EXPECT_TRUE(app->create_tray(TrayConfig{std::string(MAIN_TRAY_ID), {}, "Integrator Orlenta", {}, false}));
        auto& p = update_platform();
        p.release_base_url = releases.base_url();
        p.config_text = R"({"plugins":{"updater":{"pubkey":"configured"}}})";
        clock.set_unix_ms(1765000000000);  // 2025-12-06
        p.clock = &clock;
    }
    ~UpdateTest() override {
        // Also drops the pointer to this fixture's clock before that member is destroyed.
        update_platform() = saved;
        reset_update_state();
    }

    FakeTray& tray() { return *app->trays[std::string(MAIN_TRAY_ID)]; }

    // The payloads of every "update:status" sent so far.
    std::vector<nlohmann::ordered_json> statuses() {
        std::lock_guard lock(app->events_mu);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : app->events)
            if (name == "update:status") out.push_back(payload);
        return out;
    }
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& s : statuses()) out.push_back(s["state"].get<std::string>());
        return out;
    }
    void clear_events() {
        std::lock_guard lock(app->events_mu);
        app->events.clear();
    }

    void set_channel(const std::string& channel) {
        // Starts from a default Stored, not from the settings already saved.
        Stored s;
        s.update_channel = channel;
        ASSERT_TRUE(save_stored(*app, s));
    }

    // Publishes a release on the stable channel with a signed installer.
    std::string publish(const std::string& version, const std::string& bytes) {
        // The signature covers both the bytes and the version; publish("0.4.0", ...) serves
        // orlenta-0.4.0.sh.
        const std::string url = releases.add_file("orlenta-" + version + ".sh", bytes);
        releases.publish("stable", FakeReleases::description(version, url, key->sign_release(bytes, version)));
        return url;
    }

    void put_pending(const std::string& version, const std::string& bytes = "old installer") {
        // Skips download and signature checking: the URL and signature are dummies, so only the
        // version and bytes mean anything.
        Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
        lock.state() = PendingUpdate{UpdateRelease{version, {}, {}, "https://x/" + version, "sig"}, bytes};
    }
    std::optional<PendingUpdate> pending() {
        // The copy is made while the lock is held, so the caller can inspect it freely afterwards.
        Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
        return lock.state();
    }
};

}  // namespace orlenta::test
