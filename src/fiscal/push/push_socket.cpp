/*
 * Turns a URL into an open connection and forwards sends and reads to it. The URL is split and
 * checked first, so a refused address costs no network traffic; its scheme then picks the TLS or
 * the plain opener. One deadline, fixed before the opener starts, covers all its steps.
 */
#include "fiscal/push/push_socket.h"

#include <curl/curl.h>
#include <optional>

#include "fiscal/push/push_connection.h"
#include "http/http_client.h"
#include "util/text.h"

// The WebSocket library stays in the two halves behind PushConnection: push_socket_plain.cpp and
// push_socket_tls.cpp.
namespace orlenta {

namespace {

Result<WsAddress> parse_ws_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return fail("out of memory");
    struct Free {
        CURLU* u;
        ~Free() { curl_url_cleanup(u); }
    } guard{u};
    // The flag lets libcurl split ws and wss URLs even when it was built without support for them;
    // the scheme is checked below.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return fail("invalid address " + url);
    // Copies the part and frees libcurl's string; a part the URL lacks gives nullopt.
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
    // For [::1] the lookup needs ::1, while the authority set above keeps the brackets.
    if (host->size() > 1 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    a.host = *host;
    // With wss, a bare host gives port 443 and an authority without a port; host:8443 gives port
    // 8443 and authority host:8443.
    if (auto port = part(CURLUPART_PORT)) {
        a.port = *port;
        a.authority += ":" + *port;
    } else {
        a.port = a.tls ? "443" : "80";
    }
    a.target = part(CURLUPART_PATH).value_or("/");
    if (auto query = part(CURLUPART_QUERY)) a.target += "?" + *query;
    return a;
}

}  // namespace

struct PushSocket::Impl {
    std::unique_ptr<PushConnection> connection;
};

PushSocket::PushSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
PushSocket::~PushSocket() = default;

Result<std::unique_ptr<PushSocket>> PushSocket::open(const std::string& url, const PushSocketLimits& limits) {
    auto address = parse_ws_url(url);
    if (!address) return fail(address.error());
    const auto deadline = std::chrono::steady_clock::now() + limits.connect_timeout;
    auto connection = address->tls ? open_tls_connection(*address, url, limits, deadline)
                                   : open_plain_connection(*address, limits, deadline);
    if (!connection) return fail(connection.error());
    auto impl = std::make_unique<Impl>();
    impl->connection = std::move(*connection);
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<PushSocket>(new PushSocket(std::move(impl)));
}

Status PushSocket::send_text(std::string_view text) { return impl_->connection->send_text(text); }

PushFrame PushSocket::read() { return impl_->connection->read(); }

}  // namespace orlenta
