/*
 * Opens a client WebSocket over plain TCP or TLS and offers blocking calls on top of asynchronous
 * operations. Each call starts an operation and runs the socket's own io_context on the calling
 * thread until it completes, so timers and keep-alive pings advance only while a call is in
 * progress. Opening parses the URL, then looks up the name, connects, does the TLS handshake for
 * wss and sends the upgrade, with one deadline shared by these network steps. The finished stream
 * rests in a variant that sending and reading visit; both drive the same loop, so calls must not
 * overlap.
 */
#include "fiscal/worker/push_socket.h"

// The only translation unit that includes the WebSocket library: it is slow to compile.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <variant>

#include "http/http_client.h"
#include "util/text.h"

namespace orlenta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsAddress {
    bool tls = false;
    std::string host;    // without the brackets of an IPv6 address
    std::string port;    // the URL's or the scheme's default
    std::string authority;  // the Host header: host, and the port when the URL names one
    std::string target;  // path and query
};

Result<WsAddress> parse_ws_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return fail("out of memory");
    struct Free {
        CURLU* u;
        // Releases the URL handle on each return below, the early failures included.
        ~Free() { curl_url_cleanup(u); }
    } guard{u};
    // The flag lets the parser accept a scheme that libcurl itself was not built for; the scheme
    // is checked separately below.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return fail("invalid address " + url);
    const auto part = [u](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    WsAddress a;
    const std::string scheme = ascii_lower(part(CURLUPART_SCHEME).value_or(""));
    if (scheme == "wss") {
        a.tls = true;
    } else if (scheme != "ws") {
        return fail("unsupported scheme " + scheme + "://");
    }
    // Plain WebSocket carries the access token in the clear: only to this computer, like plain
    // http for the API.
    if (!a.tls && !is_loopback_http_url("http" + url.substr(2)))
        return fail("plain ws is refused except to this computer; use wss://");
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return fail("no host in " + url);
    a.authority = *host;
    if (host->size() > 1 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    a.host = *host;
    if (auto port = part(CURLUPART_PORT)) {
        a.port = *port;
        a.authority += ":" + *port;
    } else {
        // The default port serves the connection only; the authority stays without one.
        a.port = a.tls ? "443" : "80";
    }
    a.target = part(CURLUPART_PATH).value_or("/");
    if (auto query = part(CURLUPART_QUERY)) a.target += "?" + *query;
    return a;
}

// Runs the loop until the operation that `start` began has completed, and gives its error.
// Other work (the keep-alive timer) stays queued for later runs.
template <class Start>
beast::error_code run_until_done(asio::io_context& ioc, Start&& start) {
    // Empty while the operation is pending. The handler writes to this local by reference, so the
    // function has to stay in the loop until the handler has run or can no longer come.
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    while (!result) {
        // A context that ran out of work stays stopped, and run_one would return 0 at once without
        // running the newly started operation.
        if (ioc.stopped()) ioc.restart();
        // Zero handlers run means no work is left, so the completion cannot arrive any more; an
        // error ends the wait instead of looping forever.
        if (ioc.run_one() == 0 && !result) return asio::error::operation_aborted;
    }
    return *result;
}

// The handshake error alone does not tell why a certificate was refused, so the reason from
// OpenSSL's verification is appended when there is one.
std::string tls_error_text(beast::error_code ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    }
    return text;
}

}  // namespace

// Members are destroyed in reverse order: the stream goes before the TLS context and the
// io_context it refers to. Keep that order when adding members.
struct PushSocket::Impl {
    asio::io_context ioc{1};
    std::optional<asio::ssl::context> tls;  // outlives the stream that uses it
    std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    beast::flat_buffer buffer;
};

PushSocket::PushSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
PushSocket::~PushSocket() = default;

Result<std::unique_ptr<PushSocket>> PushSocket::open(const std::string& url, const PushSocketLimits& limits) {
    auto address = parse_ws_url(url);
    if (!address) return fail(address.error());
    auto impl = std::make_unique<Impl>();
    auto& ioc = impl->ioc;
    // A fixed point in time rather than a limit per step: with 10 seconds allowed, a lookup that
    // takes 4 leaves 6 for everything after it.
    const auto deadline = std::chrono::steady_clock::now() + limits.connect_timeout;

    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    {
        asio::steady_timer limit(ioc);
        limit.expires_at(deadline);
        // Cancelling the timer also calls this handler, but with an error code; only a real expiry
        // may cancel the lookup.
        limit.async_wait([&resolver](beast::error_code ec) {
            if (!ec) resolver.cancel();
        });
        auto ec = run_until_done(ioc, [&](auto done) {
            resolver.async_resolve(address->host, address->port,
                                   [&endpoints, done](beast::error_code ec, tcp::resolver::results_type r) mutable {
                                       endpoints = std::move(r);
                                       done(ec);
                                   });
        });
        limit.cancel();
        // Cancelling the resolver ends the lookup with operation_aborted, which would read poorly
        // as a message, so it is reported as a time-out.
        if (ec) return fail(ec == asio::error::operation_aborted ? "name lookup timed out" : ec.message());
    }

    beast::tcp_stream tcp_stream(ioc);
    tcp_stream.expires_at(deadline);
    if (auto ec = run_until_done(ioc, [&](auto done) {
            tcp_stream.async_connect(endpoints, [done](beast::error_code ec, const tcp::endpoint&) mutable { done(ec); });
        }))
        return fail(ec.message());

    const auto configure = [&](auto& ws) {
        // Without this the connect deadline would stay armed on the TCP layer and break a healthy
        // connection later.
        beast::get_lowest_layer(ws).expires_never();  // the WebSocket stream keeps its own time
        websocket::stream_base::timeout timeout{};
        // The upgrade gets what the earlier steps left of the deadline, and zero instead of a
        // negative time when nothing is left.
        timeout.handshake_timeout = std::max(std::chrono::steady_clock::duration::zero(),
                                             deadline - std::chrono::steady_clock::now());
        timeout.idle_timeout = limits.idle_timeout;
        // An idle connection is pinged before the idle timeout runs out, so a quiet peer that
        // answers stays connected, while one that has vanished makes the pending read fail.
        timeout.keep_alive_pings = true;
        ws.set_option(timeout);
        // The upgrade request holds the standard WebSocket headers and nothing of the library's.
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
        // A longer message makes the read fail instead of growing the buffer without bound.
        ws.read_message_max(limits.message_limit);
        ws.auto_fragment(false);
    };

    if (!address->tls) {
        auto ws = std::make_unique<PlainWs>(std::move(tcp_stream));
        configure(*ws);
        if (auto ec = run_until_done(ioc, [&](auto done) { ws->async_handshake(address->authority, address->target, done); }))
            return fail(ec.message());
        impl->ws = std::move(ws);
        return std::unique_ptr<PushSocket>(new PushSocket(std::move(impl)));
    }

    impl->tls.emplace(asio::ssl::context::tls_client);
    auto& ctx = *impl->tls;
    beast::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return fail("cannot load the trusted certificates: " + ec.message());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    auto ws = std::make_unique<TlsWs>(std::move(tcp_stream), ctx);
    SSL* ssl = ws->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A certificate name such as f*.example.com is not accepted; a whole label, as in
    // *.example.com, still is.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    beast::error_code not_ip;
    asio::ip::make_address(address->host, not_ip);
    // Verifying the chain alone would accept a valid certificate issued for some other host, so
    // the expected peer is set before the handshake. An address is matched against the
    // certificate's IP entries; a name is matched as a host name and also sent as SNI, which does
    // not allow literal addresses.
    if (!not_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address->host.c_str()) != 1) return fail("invalid address " + url);
    } else {
        if (X509_VERIFY_PARAM_set1_host(param, address->host.c_str(), address->host.size()) != 1 ||
            SSL_set_tlsext_host_name(ssl, address->host.c_str()) != 1)
            return fail("invalid host name " + address->host);
    }
    // The TLS handshake is timed by the TCP layer. The WebSocket timeouts take over in configure,
    // which therefore has to come after it.
    beast::get_lowest_layer(*ws).expires_at(deadline);
    if (auto hec = run_until_done(ioc, [&](auto done) { ws->next_layer().async_handshake(asio::ssl::stream_base::client, done); }))
        return fail(tls_error_text(hec, ssl));
    configure(*ws);
    if (auto hec = run_until_done(ioc, [&](auto done) { ws->async_handshake(address->authority, address->target, done); }))
        return fail(hec.message());
    impl->ws = std::move(ws);
    return std::unique_ptr<PushSocket>(new PushSocket(std::move(impl)));
}

Status PushSocket::send_text(std::string_view text) {
    beast::error_code ec;
    std::visit(
        [&](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                ws->text(true);
                // The text is not copied: the buffer points into the caller's view, which stays
                // valid because this waits for the write to complete.
                ec = run_until_done(impl_->ioc, [&](auto done) {
                    ws->async_write(asio::buffer(text.data(), text.size()),
                                    [done](beast::error_code e, std::size_t) mutable { done(e); });
                });
            } else {
                ec = asio::error::not_connected;
            }
        },
        impl_->ws);
    if (ec) return fail(ec.message());
    return {};
}

// Blocks until a text message arrives, the peer closes or the connection fails.
PushFrame PushSocket::read() {
    PushFrame frame;
    std::visit(
        [&](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                for (;;) {
                    // async_read appends to the buffer, so a message left from the previous read
                    // would otherwise precede the new one.
                    impl_->buffer.clear();
                    auto ec = run_until_done(impl_->ioc, [&](auto done) {
                        ws->async_read(impl_->buffer, [done](beast::error_code e, std::size_t) mutable { done(e); });
                    });
                    // A completed closing handshake is told apart from a broken connection, which
                    // is reported as Failed with its message.
                    if (ec == websocket::error::closed) {
                        frame.kind = PushFrame::Kind::Closed;
                        return;
                    }
                    if (ec) {
                        frame.kind = PushFrame::Kind::Failed;
                        frame.text = ec.message();
                        return;
                    }
                    if (!ws->got_text()) continue;  // binary messages carry nothing for us
                    frame.kind = PushFrame::Kind::Text;
                    frame.text = beast::buffers_to_string(impl_->buffer.data());
                    return;
                }
            } else {
                frame.text = "not connected";
            }
        },
        impl_->ws);
    return frame;
}

}  // namespace orlenta
