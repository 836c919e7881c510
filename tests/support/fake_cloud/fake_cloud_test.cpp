// The stand-in service itself: its WebSocket endpoint, which the push-channel tests build on.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/fake_cloud/fake_cloud.h"

using namespace orlenta::test;
namespace asio = boost::asio;
namespace beast = boost::beast;

TEST(FakeCloudService, SpeaksWebSocketOnTheSamePort) {
    FakeCloud cloud;
    cloud.on_ws_message([](const std::string& m) {
        return m == R"({"type":"auth"})" ? std::vector<std::string>{R"({"type":"ready"})"} : std::vector<std::string>{};
    });
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), cloud.port()});
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    // The decorator edits the upgrade request as the handshake builds it, so it has to be set
    // before handshake() runs.
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer t"); }));
    ws.handshake("127.0.0.1", "/v1/ws");
    ws.write(asio::buffer(std::string(R"({"type":"auth"})")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"type":"ready"})");
    EXPECT_EQ(cloud.ws_connections(), 1u);
    EXPECT_EQ(cloud.ws_upgrades().at(0).header("Authorization"), "Bearer t");

    cloud.ws_send_all(R"({"type":"fiscal"})");
    // A Beast read appends to the buffer. Without clear() the comparison would see the ready
    // message with the fiscal one behind it.
    buf.clear();
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"type":"fiscal"})");
    EXPECT_EQ(cloud.ws_received(), std::vector<std::string>{R"({"type":"auth"})"});

    cloud.ws_close_all();
    buf.clear();
    beast::error_code ec;
    // The peer's close frame surfaces as an error on the next read. This overload stores it in ec,
    // where the one without ec would throw and end the test early.
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
    // Upgrades are logged apart from plain requests: ws_upgrades() had one entry above, yet
    // requests() stays empty.
    EXPECT_TRUE(cloud.requests().empty());
}
