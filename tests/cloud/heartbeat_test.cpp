/*
 * Runs heartbeat passes against a fake cloud and checks what each leaves behind: the tray's
 * tooltip, the requests sent, the stored pairing and the events. Most tests pair first, then call
 * heartbeat_pass directly, once per reply under test. The loop test instead steps heartbeat_loop
 * through a fake clock, so no real minute goes by.
 */
#include "cloud/heartbeat.h"

#include "connector_fixture.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

const std::string HEARTBEAT = "/v1/connector/heartbeat";

struct HeartbeatTest : ConnectorTest {
    HeartbeatTest() {
        cloud.route("POST", HEARTBEAT, [](const FakeRequest&) { return FakeReply::text(204, ""); });
    }
};

// Thrown from the fake clock's sleep to get out of heartbeat_loop after a chosen number of waits.
struct StopLoop {};

}  // namespace

TEST_F(HeartbeatTest, AnUnpairedComputerSendsNothingAndLeavesTheTray) {
    heartbeat_pass(app);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(tooltip(), "Integrator Orlenta");
}

TEST_F(HeartbeatTest, TheTrayFollowsEachPass) {
    pair();
    struct Case {
        FakeReply reply;
        std::string tooltip;
    };
    const std::vector<Case> cases = {
        {FakeReply::text(204, ""), "Integrator Orlenta: połączono z Lecznica Azor"},
        {FakeReply::error(500, "INTERNAL"), "Integrator Orlenta: bez łączności"},
        {FakeReply::text(302, ""), "Integrator Orlenta: połączono z Lecznica Azor"},  // no place to go: below 400
        {FakeReply::closed(), "Integrator Orlenta: bez łączności"},
        {FakeReply::json(200, {{"ignored", true}}), "Integrator Orlenta: połączono z Lecznica Azor"},
        {FakeReply::error(403, "CONNECTOR_SUSPENDED"), "Integrator Orlenta: bez łączności"},
    };
    // The passes share one app, so the order counts: a good reply after a failed one also shows
    // that the tray recovers.
    for (const auto& c : cases) {
        cloud.queue("POST", HEARTBEAT, c.reply);
        heartbeat_pass(app);
        EXPECT_EQ(tooltip(), c.tooltip);
    }
    // Unlike a revocation, the closing 403 for a suspended connector leaves the pairing stored and
    // raises no event.
    EXPECT_EQ(load_stored(app).connector_id, "c-1");
    EXPECT_TRUE(app.events.empty());
    const auto req = cloud.requests_to("POST", HEARTBEAT).at(0);
    EXPECT_EQ(cloud.authorized_device(req), "c-1");
    EXPECT_EQ(req.header("content-type"), "application/json");
    // Compared as text: nlohmann::json sorts object keys, so the order written here does not
    // matter.
    EXPECT_EQ(req.body, nlohmann::json({{"appVersion", "0.3.0"}, {"machineName", machine_name()}, {"os", os_text()}}).dump());
}

TEST_F(HeartbeatTest, ARevocationEndsThePairingForGood) {
    for (bool at_token : {false, true}) {
        reset_cloud_state();
        // Both rounds share the app, and the check below expects exactly one event.
        app.events.clear();
        pair();
        heartbeat_pass(app);
        ASSERT_EQ(tooltip(), "Integrator Orlenta: połączono z Lecznica Azor");
        if (at_token) {
            reset_cloud_state();  // the cached token is gone, so the next pass asks for one
            cloud.revoke_device("c-1");
        } else {
            cloud.queue("POST", HEARTBEAT, FakeReply::error(401, "CONNECTOR_REVOKED"));
        }
        heartbeat_pass(app);
        EXPECT_EQ(tooltip(), "Integrator Orlenta: niesparowany");
        EXPECT_EQ(event_names(), std::vector<std::string>{"cloud:changed"});
        EXPECT_FALSE(load_stored(app).connector_id);

        // Counts requests to every path, so the pass after the revocation may not even ask for a
        // token.
        const auto sent = cloud.requests().size();
        heartbeat_pass(app);
        EXPECT_EQ(cloud.requests().size(), sent);
    }
}

TEST_F(HeartbeatTest, WithoutAStoredIdentityTheTrayNamesNoClinic) {
    pair();
    Stored s = load_stored(app);
    // The connector id stays, so the computer still counts as paired.
    s.identity.reset();
    ASSERT_TRUE(save_stored(app, s));
    heartbeat_pass(app);
    EXPECT_EQ(tooltip(), "Integrator Orlenta: połączono");
}

TEST_F(HeartbeatTest, TheLoopWaitsAMinuteBeforeEveryPass) {
    pair();
    std::vector<std::size_t> sent_when_waiting;
    FakeClock clock;
    clock.on_sleep = [&](std::chrono::steady_clock::duration d) {
        EXPECT_EQ(d, std::chrono::seconds(60));
        sent_when_waiting.push_back(cloud.requests_to("POST", HEARTBEAT).size());
        if (sent_when_waiting.size() == 3) throw StopLoop{};
    };
    EXPECT_THROW(heartbeat_loop(app, clock), StopLoop);
    // The first sleep sees 0 heartbeats, so no pass runs before the first wait; the third sees 2
    // and throws.
    EXPECT_EQ(sent_when_waiting, (std::vector<std::size_t>{0, 1, 2}));
}
