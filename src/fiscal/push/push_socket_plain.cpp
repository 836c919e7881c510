/*
 * Drives the asynchronous lookup, connect and handshake one at a time, running the loop only while
 * a caller waits. All three share one deadline, but each keeps it in its own way: a timer for the
 * lookup, the stream's expiry for the connect and the WebSocket timeout for the handshake.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <variant>

#include "fiscal/push/push_beast.h"

// The plain half of the push socket (ws:// to this computer), and the TCP connection both halves
// start from.
namespace orlenta {

using namespace push_beast;

namespace {

using PlainWs = WsStream<beast::tcp_stream>;

}  // namespace

Result<beast::tcp_stream> push_beast::connect_tcp(asio::io_context& ioc, const WsAddress& address,
                                                  std::chrono::steady_clock::time_point deadline) {
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    {
        asio::steady_timer limit(ioc);
        limit.expires_at(deadline);
        // Cancelling the timer also calls this handler, with an error; the resolver is then left
        // alone.
        limit.async_wait([&resolver](beast::error_code ec) {
            if (!ec) resolver.cancel();
        });
        auto ec = run_until_done(ioc, [&](auto done) {
            resolver.async_resolve(address.host, address.port,
                                   [&endpoints, done](beast::error_code ec, tcp::resolver::results_type r) mutable {
                                       endpoints = std::move(r);
                                       done(ec);
                                   });
        });
        limit.cancel();
        // When the timer cancels the lookup it ends with operation_aborted, which is reported as a
        // timeout.
        if (ec) return fail(ec == asio::error::operation_aborted ? "name lookup timed out" : ec.message());
    }

    beast::tcp_stream tcp_stream(ioc);
    // Covers the attempts at all endpoints together, not each one; configure lifts it before the
    // handshake.
    tcp_stream.expires_at(deadline);
    if (auto ec = run_until_done(ioc, [&](auto done) {
            tcp_stream.async_connect(endpoints, [done](beast::error_code ec, const tcp::endpoint&) mutable { done(ec); });
        }))
        return fail(ec.message());
    return tcp_stream;
}

Result<std::unique_ptr<PushConnection>> open_plain_connection(const WsAddress& address, const PushSocketLimits& limits,
                                                              std::chrono::steady_clock::time_point deadline) {
    // On the heap because the stream keeps referring to the loop, which must not move when
    // WsConnection takes it over.
    auto ioc = std::make_unique<asio::io_context>(1);
    auto tcp_stream = connect_tcp(*ioc, address, deadline);
    if (!tcp_stream) return fail(tcp_stream.error());
    auto ws = std::make_unique<PlainWs>(std::move(*tcp_stream));
    // Must come before the handshake, whose time limit it sets from what is left of the deadline.
    configure(*ws, limits, deadline);
    if (auto ec = run_until_done(*ioc, [&](auto done) { ws->async_handshake(address.authority, address.target, done); }))
        return fail(ec.message());
    return std::unique_ptr<PushConnection>(
        std::make_unique<WsConnection<PlainWs, std::monostate>>(std::move(ioc), std::monostate{}, std::move(ws)));
}

}  // namespace orlenta
