/*
 * Opens a WebSocket connection over TLS in stages that share one deadline: TCP connect,
 * certificate and name checks set on the stream, TLS handshake, then WebSocket handshake. A stage
 * that fails ends the function with a text. On success the I/O context, the TLS context and the
 * stream move together into the connection object, since the stream keeps using the other two.
 */
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "fiscal/push/push_beast_tls.h"

// The TLS half of the push socket (wss://): the connection, with the certificate and host name
// checked, and the handshakes. The reads and writes are in push_socket_tls_io.cpp.
namespace orlenta {

using namespace push_beast;

namespace {

// The verify result adds why a certificate was refused, such as an expired one. It stays X509_V_OK
// when the handshake failed for another cause, and then nothing is appended.
std::string tls_error_text(beast::error_code ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    }
    return text;
}

}  // namespace

Result<std::unique_ptr<PushConnection>> open_tls_connection(const WsAddress& address, const std::string& url,
                                                            const PushSocketLimits& limits,
                                                            std::chrono::steady_clock::time_point deadline) {
    auto ioc = std::make_unique<asio::io_context>(1);
    auto tcp_stream = connect_tcp(*ioc, address, deadline);
    if (!tcp_stream) return fail(tcp_stream.error());

    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);  // outlives the stream
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("cannot load the trusted certificates: " + ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer);
    auto ws = std::make_unique<TlsWs>(std::move(*tcp_stream), *ctx);
    SSL* ssl = ws->next_layer().native_handle();
    // Borrowed from ssl, so it is not freed here; the checks must be set before the handshake,
    // which applies them.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    beast::error_code not_ip;
    asio::ip::make_address(address.host, not_ip);
    // An address literal is matched against the certificate's IP entries and sends no server name,
    // because SNI carries only DNS names.
    if (!not_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str()) != 1) return fail("invalid address " + url);
    } else {
        if (X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), address.host.size()) != 1 ||
            SSL_set_tlsext_host_name(ssl, address.host.c_str()) != 1)
            return fail("invalid host name " + address.host);
    }
    beast::get_lowest_layer(*ws).expires_at(deadline);
    if (auto hec = run_until_done(*ioc, [&](auto done) { ws->next_layer().async_handshake(asio::ssl::stream_base::client, done); }))
        return fail(tls_error_text(hec, ssl));
    configure(*ws, limits, deadline);
    if (auto hec = run_until_done(*ioc, [&](auto done) { ws->async_handshake(address.authority, address.target, done); }))
        return fail(hec.message());
    return tls_connection(std::move(ioc), std::move(ctx), std::move(ws));
}

}  // namespace orlenta
