#pragma once
// Private to the push socket's halves (push_socket_plain.cpp, push_socket_tls.cpp and
// push_socket_tls_io.cpp), the only translation units that include the WebSocket library: what
// they all do with it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fiscal/push/push_connection.h"

namespace orlenta::push_beast {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The client never offers permessage-deflate (Beast's default), so a stream without it behaves
// the same and leaves the compression code out of the build.
template <class NextLayer>
using WsStream = websocket::stream<NextLayer, false>;

// Runs the loop until the operation that `start` began has completed, and gives its error.
// Other work (the keep-alive timer) stays queued for later runs.
template <class Start>
beast::error_code run_until_done(asio::io_context& ioc, Start&& start) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    while (!result) {
        if (ioc.stopped()) ioc.restart();
        if (ioc.run_one() == 0 && !result) return asio::error::operation_aborted;
    }
    return *result;
}

// Looks the host up and connects to it over TCP before `deadline` (push_socket_plain.cpp).
Result<beast::tcp_stream> connect_tcp(asio::io_context& ioc, const WsAddress& address,
                                      std::chrono::steady_clock::time_point deadline);

// The WebSocket's own time limits and message limit, set once the stream is there.
template <class Ws>
void configure(Ws& ws, const PushSocketLimits& limits, std::chrono::steady_clock::time_point deadline) {
    beast::get_lowest_layer(ws).expires_never();  // the WebSocket stream keeps its own time
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout =
        std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    timeout.idle_timeout = limits.idle_timeout;
    timeout.keep_alive_pings = true;
    ws.set_option(timeout);
    // The upgrade request holds the standard WebSocket headers and nothing of the library's.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    ws.read_message_max(limits.message_limit);
    ws.auto_fragment(false);
}

// An open WebSocket over `Ws` with the loop that runs it. `Keep` holds what the stream uses and
// must outlive it (the TLS context).
template <class Ws, class Keep>
class WsConnection final : public PushConnection {
public:
    WsConnection(std::unique_ptr<asio::io_context> ioc, Keep keep, std::unique_ptr<Ws> ws)
        : ioc_(std::move(ioc)), keep_(std::move(keep)), ws_(std::move(ws)) {}

    Status send_text(std::string_view text) override {
        ws_->text(true);
        auto ec = run_until_done(*ioc_, [&](auto done) {
            ws_->async_write(asio::buffer(text.data(), text.size()),
                             [done](beast::error_code e, std::size_t) mutable { done(e); });
        });
        if (ec) return fail(ec.message());
        return {};
    }

    PushFrame read() override {
        PushFrame frame;
        for (;;) {
            buffer_.clear();
            auto ec = run_until_done(*ioc_, [&](auto done) {
                ws_->async_read(buffer_, [done](beast::error_code e, std::size_t) mutable { done(e); });
            });
            if (ec == websocket::error::closed) {
                frame.kind = PushFrame::Kind::Closed;
                return frame;
            }
            if (ec) {
                frame.kind = PushFrame::Kind::Failed;
                frame.text = ec.message();
                return frame;
            }
            if (!ws_->got_text()) continue;  // binary messages carry nothing for us
            frame.kind = PushFrame::Kind::Text;
            frame.text = beast::buffers_to_string(buffer_.data());
            return frame;
        }
    }

private:
    // In this order, so that the stream goes first, then what it uses, then the loop.
    std::unique_ptr<asio::io_context> ioc_;
    Keep keep_;
    std::unique_ptr<Ws> ws_;
    beast::flat_buffer buffer_;
};

}  // namespace orlenta::push_beast
