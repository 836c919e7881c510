/*
 * Checks the channel on which the service tells the program that receipts are waiting, from its
 * address and messages up to the loop that keeps it connected. A ready message marks the socket as
 * up with one `fiscal:status` event, and a fiscal message sets a wake flag that `wait_for_jobs`
 * takes. Both live in state shared by the whole process, so the tests that use it reset it.
 * Connections run on a second thread against servers on loopback, and the tests wait for a
 * condition with a deadline. Pauses go through a fake clock that records them.
 */
#include "fiscal/push/push_channel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/api_client.h"
#include "cloud/connector_fixture.h"
#include "fiscal/worker/fiscal_state.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/fake_cloud/tls_ws_server.h"
#include "support/silent_server.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// Each test starts with a clean fiscal state and a known printer model, without which a push pass
// would not connect. The reset at the end keeps a wake or an error from reaching the next test.
struct PushChannelTest : ConnectorTest {
    PushChannelTest() {
        reset_fiscal_state();
        set_model("posnet");
    }
    ~PushChannelTest() override { reset_fiscal_state(); }

    // The model goes into the JSON unescaped, so it must be plain text. The temporary stream
    // closes at the end of the statement, so the file is complete before anything reads it.
    void set_model(const std::string& model) {
        std::ofstream(dir.path / "fiscal.json") << R"({"model":")" << model << R"(","port":"/dev/ttyS0"})";
    }
    // Only the address changes; the rest of the stored settings, the pairing among them, is loaded
    // first and written back. A failed ASSERT leaves this helper, not the test that called it.
    void point_at(const std::string& api_url) {
        Stored s = load_stored(app);
        s.api_url = api_url;
        ASSERT_TRUE(save_stored(app, s));
    }
    // The lock is needed because the connection's thread may be adding events. The result lists
    // the `socket` values in order, so {true, false} means up and then down.
    std::vector<bool> socket_events() {
        std::lock_guard lock(app.events_mu);
        std::vector<bool> out;
        for (const auto& [name, payload] : app.events)
            if (name == "fiscal:status") out.push_back(payload["socket"].get<bool>());
        return out;
    }
    // Runs one connection on its own thread; the test ends it from the service's side.
    std::future<std::string> connect(PushSocketLimits limits = {}) {
        // `limits` is copied because the argument is gone once this function returns. A future
        // from `std::async` waits for its thread when destroyed, so a test that never ends its
        // connection would hang.
        return std::async(std::launch::async, [this, limits] { return push_connection_cycle(app, limits); });
    }
    // A zero wait looks without blocking. It also takes the flag, so a second call gives false
    // unless another wake has come.
    static bool woken() { return wait_for_jobs(0ms); }
};

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
    // The port comes from a real listener that is then stopped, so a connection there is refused
    // at once.
    SilentServer s;
    const auto port = s.port();
    s.stop();
    return port;
}

const std::filesystem::path TLS_DIR = std::filesystem::path(ORLENTA_TEST_SOURCE_DIR) / "support/fake_cloud/tls";

}  // namespace

TEST(PushChannelText, TheAddressFollowsTheApiAddressAndTheAuthMessageIsCompact) {
    // Replacing the leading "http" with "ws" is enough for both schemes, since the "s" of https
    // stays and makes wss.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.orlenta.example", "wss://api.orlenta.example/v1/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws"},
        {"https://api.example.com/base", "wss://api.example.com/base/v1/ws"},
        {"https://http.example", "wss://http.example/v1/ws"},  // only the first "http"
        {"ftp://files.example", "ftp://files.example/v1/ws"},  // nothing to turn: used as it is
    };
    for (const auto& [base, url] : cases) EXPECT_EQ(push_channel_url(base), url) << base;
    EXPECT_EQ(push_auth_message("tok-1"), R"({"t":"auth","token":"tok-1"})");
    // The expected text is a raw string, so the backslashes are really in it: the token has to be
    // escaped as JSON, not pasted in.
    EXPECT_EQ(push_auth_message("a\"b\n"), R"({"t":"auth","token":"a\"b\n"})");
}

// An address on file with its scheme in capitals still gives the channel its scheme.
TEST(PushChannelText, AnAddressOnFileWithACapitalSchemeGivesTheChannelsScheme) {
    TempDir dir;
    FakeApp app;
    app.config_dir = dir.path;
    std::ofstream(dir.path / "connector.json") << R"({"api_url":"HTTP://127.0.0.1:8080"})";
    // The address goes through the stored settings first, so this holds for the two functions
    // together, whichever of them lowers the scheme.
    EXPECT_EQ(push_channel_url(stored_api_base_url(app)), "ws://127.0.0.1:8080/v1/ws");
}

TEST(PushChannelText, OnlyReadyAndFiscalInTheirExactFormAct) {
    reset_fiscal_state();
    FakeApp app;
    // This flag belongs to one connection. The first ready sets it and sends the event; a later
    // one finds it set and sends nothing.
    bool marked_up = false;
    handle_push_message(app, R"({"t":"ready","x":1})", marked_up);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_TRUE(app.events[0].second["socket"].get<bool>());
    EXPECT_TRUE(marked_up);
    handle_push_message(app, R"({"t":"ready"})", marked_up);  // the connection is marked up already
    EXPECT_EQ(app.events.size(), 1u);
    // Ready alone must not wake the loop.
    EXPECT_FALSE(PushChannelTest::woken());
    handle_push_message(app, R"({"t":"fiscal","jobs":3,"t2":"x"})", marked_up);
    EXPECT_TRUE(PushChannelTest::woken());

    // Brackets nested 100000 deep would exhaust the stack of a parser that recurses without a
    // limit.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& text : std::vector<std::string>{R"({"t":"FISCAL"})", R"({"t":"fiscal "})", R"({"type":"fiscal"})", "fiscal",
                                   R"("fiscal")", R"(["fiscal"])", R"({"t":1})", R"({"t":null})", R"({"t":"fiscal")",
                                   R"({"t":"Ready"})", "", deep}) {
        // A new flag for each text lets a wrongly accepted ready show up, which one already set
        // would hide.
        bool fresh = false;
        handle_push_message(app, text, fresh);
        EXPECT_FALSE(PushChannelTest::woken()) << text.substr(0, 40);
        EXPECT_FALSE(fresh) << text.substr(0, 40);
    }
    EXPECT_EQ(app.events.size(), 1u);
    reset_fiscal_state();
}

TEST(PushSocketOpen, RefusesPlainWebSocketToAnotherComputerAndOtherSchemes) {
    // The expected texts name the scheme rule rather than a network error, so these URLs are
    // turned down for what they say.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ws://192.0.2.1/v1/ws", "plain ws is refused except to this computer; use wss://"},
        {"ws://api.example.com:8080/v1/ws", "plain ws is refused except to this computer; use wss://"},
        {"ftp://files.example/v1/ws", "unsupported scheme ftp://"},
        {"https://api.example.com/v1/ws", "unsupported scheme https://"},
    };
    for (const auto& [url, text] : cases) {
        auto s = PushSocket::open(url);
        ASSERT_FALSE(s) << url;
        EXPECT_EQ(s.error(), text);
    }
    // Nothing listens: the connection is refused, quickly.
    auto refused = PushSocket::open("ws://127.0.0.1:" + std::to_string(closed_port()) + "/v1/ws");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused");
}

TEST(PushSocketOpen, AServiceThatNeverAnswersTheUpgradeRunsOutOfTime) {
    SilentServer silent;
    PushSocketLimits limits;
    // The limit has to cover the wait for the upgrade reply as well as the TCP connection, or a
    // server that stays silent would hold the caller.
    limits.connect_timeout = 300ms;
    auto s = PushSocket::open("ws://127.0.0.1:" + std::to_string(silent.port()) + "/v1/ws", limits);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "The socket was closed due to a timeout");
}

TEST(PushSocketOpen, TlsChecksTheCertificateAndTheHostName) {
    TlsWsServer server(TLS_DIR / "service-cert.pem", TLS_DIR / "service-key.pem");
    const std::string port = std::to_string(server.port());
    {
        const std::string cert = (TLS_DIR / "service-cert.pem").string();
        // OpenSSL reads its trusted certificates from this variable, so the server's own
        // certificate is accepted while the guard lives.
        EnvGuard trust{{"SSL_CERT_FILE", cert.c_str()}};
        auto s = PushSocket::open("wss://127.0.0.1:" + port + "/v1/ws");
        ASSERT_TRUE(s) << s.error();
        ASSERT_TRUE((*s)->send_text(push_auth_message("tok")));
        const auto frame = (*s)->read();
        EXPECT_EQ(frame.kind, PushFrame::Kind::Text);
        EXPECT_EQ(frame.text, R"({"t":"ready"})");
        EXPECT_EQ(server.received(), std::vector<std::string>{R"({"t":"auth","token":"tok"})"});
        server.close_all();
        EXPECT_EQ((*s)->read().kind, PushFrame::Kind::Closed);

        // The certificate names 127.0.0.1 alone: the same service reached as localhost is refused.
        auto by_name = PushSocket::open("wss://localhost:" + port + "/v1/ws");
        ASSERT_FALSE(by_name);
        EXPECT_NE(by_name.error().find("certificate verify failed"), std::string::npos) << by_name.error();
        EXPECT_NE(by_name.error().find("hostname mismatch"), std::string::npos) << by_name.error();
    }
    // Not among the trusted certificates.
    EnvGuard system_roots{{"SSL_CERT_FILE", nullptr}};
    // With the variable unset the default roots apply, and the test certificate is not among them.
    auto untrusted = PushSocket::open("wss://127.0.0.1:" + port + "/v1/ws");
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
    // The two failures are the wrong host name and the untrusted certificate. The count is waited
    // for because the server may notice them after the client has already returned.
    EXPECT_TRUE(eventually([&] { return server.failed_handshakes() == 2; }, 5s));
    // Still one message: neither refused connection got as far as sending a token.
    EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(PushChannelTest, AConnectionAuthenticatesMarksTheSocketAndWakesTheLoop) {
    pair();
    cloud.enable_push();
    PushSocketLimits limits;
    limits.idle_timeout = 400ms;  // pings after 200 ms of quiet; a live service answers them
    auto cycle = connect(limits);
    // The event follows the service's ready, so the upgrade and the auth message are complete
    // before they are inspected below.
    ASSERT_TRUE(eventually([&] { return socket_events() == std::vector<bool>{true}; }, 5s));

    const auto upgrades = cloud.ws_upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].method, "GET");
    EXPECT_EQ(upgrades[0].target, "/v1/ws");
    std::vector<std::string> names;
    for (const auto& [name, value] : upgrades[0].headers) names.push_back(name);
    // The exact list shows that the token is not in the headers; it travels only in the first
    // message.
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                                "upgrade"}));
    EXPECT_EQ(upgrades[0].header("host"), "127.0.0.1:" + std::to_string(cloud.port()));
    EXPECT_EQ(cloud.ws_received(),
              std::vector<std::string>{push_auth_message(cloud.issued_tokens().at(0))});
    EXPECT_EQ(fiscal_status_snapshot().socket, true);

    // Quiet for longer than the idle limit: the keep-alive pings hold the connection. A second
    // ping comes only after the first was answered in time, past the point where an unanswered
    // one would have closed it.
    ASSERT_TRUE(eventually([&] { return cloud.ws_pings() >= 2; }, 5s));
    // A zero wait that times out means the cycle is still running.
    EXPECT_EQ(cycle.wait_for(0s), std::future_status::timeout);
    cloud.ws_ping_all();
    EXPECT_TRUE(eventually([&] { return cloud.ws_pongs() == 1; }, 5s));  // pings from the service are answered
    cloud.ws_send_binary_all(R"({"t":"fiscal"})");  // binary frames carry nothing
    cloud.ws_send_all(R"({"t":"ready"})");           // up already: nothing to send
    cloud.push_fiscal();
    EXPECT_TRUE(eventually([] { return woken(); }, 5s));
    // Messages arrive in order, so once the fiscal wake is seen the second ready has been read as
    // well, and the missing event is not just late.
    EXPECT_EQ(socket_events(), std::vector<bool>{true});
    EXPECT_EQ(cycle.wait_for(0s), std::future_status::timeout);

    cloud.ws_close_all();
    ASSERT_TRUE(eventually(cycle, 5s));
    EXPECT_EQ(cycle.get(), "gniazdo zamkniete");
    EXPECT_EQ(cloud.ws_received().size(), 1u);  // the service heard nothing but the auth message
}

TEST_F(PushChannelTest, AFloodOfReadyAndFiscalCostsOneStatusEventAndOneWake) {
    pair();
    cloud.enable_push();
    auto cycle = connect();
    ASSERT_TRUE(eventually([&] { return socket_events() == std::vector<bool>{true}; }, 5s));
    // Without the per-connection flag each ready here would add a status event, and the list would
    // grow with the flood.
    cloud.ws_flood({R"({"t":"ready"})", R"({"t":"fiscal","n":1})"});
    ASSERT_TRUE(eventually([&] { return cloud.ws_flooded() >= 100000; }, 60s));
    cloud.ws_flood_stop();
    // The close frame comes after every message of the flood: once the connection has ended,
    // the program has read them all.
    cloud.ws_close_all();
    ASSERT_TRUE(eventually(cycle, 30s));
    EXPECT_EQ(cycle.get(), "gniazdo zamkniete");
    EXPECT_EQ(socket_events(), std::vector<bool>{true});
    EXPECT_TRUE(woken());   // the wakes collapsed into the flag
    EXPECT_FALSE(woken());  // and into one pass
}

TEST_F(PushChannelTest, EachWayAConnectionFailsGivesItsText) {
    pair();
    // The service turns the upgrade away.
    cloud.ws_refuse_upgrades(403);
    // `get` blocks until the cycle ends by itself, which a refused upgrade makes it do. Only the
    // prefix is compared.
    auto refused = connect().get();
    EXPECT_TRUE(refused.starts_with("gniazdo: ")) << refused;
    cloud.ws_refuse_upgrades(0);

    // The device was revoked: no token, no connection.
    cloud.revoke_device("c-1");
    // Cloud state held in memory is dropped, so the cycle has to ask for a token again and meets
    // the revocation.
    reset_cloud_state();
    const auto upgrades = cloud.ws_upgrades().size();
    EXPECT_EQ(connect().get(), "Urzadzenie zostalo wyrejestrowane w panelu.");
    // An unchanged count shows that the cycle stopped before it tried the socket.
    EXPECT_EQ(cloud.ws_upgrades().size(), upgrades);
}

TEST_F(PushChannelTest, TheServiceGoingAwayBreaksTheConnection) {
    pair();
    // Declared outside the block because leaving the block destroys the service, and the cycle
    // must still be there to report it.
    std::future<std::string> cycle;
    {
        FakeCloud other;
        // The second service knows the same device and key, so the pairing on file works there
        // too.
        other.add_device("c-1", public_key);
        point_at(other.base_url());
        cycle = connect();
        // The connection has to be up before the service goes, or this would test a failed connect
        // instead of a broken one.
        ASSERT_TRUE(eventually([&] { return other.ws_connections() == 1; }, 5s));
    }
    ASSERT_TRUE(eventually(cycle, 5s));
    const auto text = cycle.get();
    // A broken connection carries the "gniazdo: " prefix, unlike an orderly close, which gives
    // "gniazdo zamkniete".
    EXPECT_TRUE(text.starts_with("gniazdo: ")) << text;
}

TEST_F(PushChannelTest, FailedConnectionsBackOffUpToAMinuteAndNeverComeDown) {
    pair();
    point_at("http://127.0.0.1:" + std::to_string(closed_port()));
    std::vector<std::chrono::seconds> sleeps;
    FakeClock clock;
    // The fake sleep records its length and returns at once, so minutes of pauses take no time.
    clock.on_sleep = [&](std::chrono::steady_clock::duration d) {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    };
    // The caller keeps the pause between passes, and each failure doubles it up to the limit:
    // after 32 comes 60, not 64.
    std::uint32_t pause = PUSH_FIRST_PAUSE;
    for (int i = 0; i < 7; ++i) fiscal_push_pass(app, pause, clock);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    // Each failed pass reports the socket as down, even though it was never up.
    EXPECT_EQ(socket_events(), std::vector<bool>(7, false));

    // A connection that was up and then closed by the service waits the pause reached so far.
    point_at(cloud.base_url());
    cloud.enable_push();
    sleeps.clear();
    // The pass blocks this thread until its connection ends, so a second thread closes it once the
    // status shows it up.
    std::thread closer([&] {
        eventually([&] { return fiscal_status_snapshot().socket; }, 5s);
        cloud.ws_close_all();
    });
    fiscal_push_pass(app, pause, clock);
    closer.join();
    // A successful connection does not reset the pause, so the wait is still 60 seconds.
    EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{60s});
    const auto events = socket_events();
    // Seven events from the failed passes come first, so only the last two are compared.
    EXPECT_EQ(std::vector<bool>(events.end() - 2, events.end()), (std::vector<bool>{true, false}));
}

TEST_F(PushChannelTest, WithoutPairingOrAPrinterModelItOnlyLooksAgain) {
    std::vector<std::chrono::seconds> sleeps;
    FakeClock clock;
    clock.on_sleep = [&](std::chrono::steady_clock::duration d) {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    };
    std::uint32_t pause = 8;
    fiscal_push_pass(app, pause, clock);  // not paired
    pair();
    // The model must match exactly, so "Posnet" with a capital counts as no printer. With the
    // unpaired pass before the loop this makes four idle sleeps.
    for (const char* model : {"none", "Posnet", "thermal"}) {
        set_model(model);
        fiscal_push_pass(app, pause, clock);
    }
    EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(4, PUSH_IDLE_CHECK));
    // An idle pass is not a failure and leaves the pause as it was.
    EXPECT_EQ(pause, 8u);
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(cloud.ws_upgrades().empty());
}

TEST_F(PushChannelTest, TheLoopStartsAtOnceAndSurvivesWhatAPassThrows) {
    pair();
    point_at("http://127.0.0.1:" + std::to_string(closed_port()));
    // The type does not derive from `std::exception`, so the loop gets past it only by catching
    // everything.
    struct Stop {};
    std::vector<std::chrono::seconds> sleeps;
    FakeClock clock;
    clock.on_sleep = [&](std::chrono::steady_clock::duration d) {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        // The third sleep throws inside a pass, and the loop survives it. The fourth is the loop's
        // own wait, whose throw leaves the loop and lets the test end.
        if (sleeps.size() >= 3) throw Stop{};
    };
    try {
        fiscal_push_loop(app, clock);
    } catch (Stop) {
    }
    // The first connection was tried before any sleep; the throwing sleep ended the pass, and
    // the loop waited as an idle pass does before it gave the throw a second chance.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{4s, 8s, 16s, PUSH_IDLE_CHECK}));
    // Three passes tried to connect; the fourth sleep had no connection before it.
    EXPECT_EQ(socket_events().size(), 3u);
}

TEST_F(PushChannelTest, AThreadThatCannotStartIsShownInTheStatus) {
    // The fixture owns `app`, so the handle gets a deleter that does nothing.
    AppHandlePtr handle(&app, [](AppHandle*) {});
    std::vector<std::string> asked;
    // This starter notes the name and fails without running the function, so what follows is the
    // work of the failure path alone.
    start_push_thread(handle, [&](std::size_t, const std::string& name, std::function<void()>) -> Status {
        asked.push_back(name);
        return fail("Resource temporarily unavailable");
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"fiscal-push"}));
    // The failure is sent as an event as well as kept in the snapshot.
    EXPECT_EQ(socket_events(), (std::vector<bool>{false}));
    const FiscalStatus s = fiscal_status_snapshot();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.message, "Nie moge uruchomic kanalu powiadomien o paragonach: Resource temporarily unavailable");
    EXPECT_EQ(s.last_error, s.message);
}
