#include "support/fake_cloud/fake_cloud.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <ctime>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <sodium.h>
#include <thread>

namespace orlenta::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// HttpSession::handle stores header names in lower case, so the name asked for is lowered too. A
// missing header and an empty one both give an empty string.
std::string FakeRequest::header(std::string_view name) const {
    std::string key(name);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
}

nlohmann::json FakeRequest::json() const {
    // Parsing without exceptions marks bad input as discarded, which becomes null here. A body
    // that is the JSON text null gives the same result.
    return nlohmann::json::parse(body, nullptr, false).is_discarded() ? nlohmann::json(nullptr)
                                                                      : nlohmann::json::parse(body);
}

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
    FakeReply r;
    r.status = status;
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

FakeReply FakeReply::text(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "text/plain"}};
    return r;
}

FakeReply FakeReply::error(int status, std::string code, std::string message, nlohmann::json details) {
    return json(status, {{"code", std::move(code)}, {"message", std::move(message)}, {"details", std::move(details)}});
}

FakeReply FakeReply::redirect(int status, std::string location) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

FakeReply FakeReply::no_answer() {
    FakeReply r;
    r.kind = Kind::NoAnswer;
    return r;
}

FakeReply FakeReply::closed() {
    FakeReply r;
    r.kind = Kind::Close;
    return r;
}

// The bytes go out exactly as given, so they must bring their own status line and headers if the
// client is to see any. The connection is closed after them.
FakeReply FakeReply::raw(std::string bytes) {
    FakeReply r;
    r.kind = Kind::Raw;
    r.body = std::move(bytes);
    return r;
}

FakeReply FakeReply::bytes(std::string body) {
    FakeReply r;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/octet-stream"}};
    return r;
}

FakeReply FakeReply::without_length() && {
    chunked = true;
    return std::move(*this);
}

// Applies to ordinary replies only: handle() deals with NoAnswer, Raw and Close before it looks at
// the delay.
FakeReply FakeReply::after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
}

namespace {

std::optional<std::string> b64url_decode(std::string_view text) {
    // Decoded bytes never outnumber the characters (43 characters give 32 bytes), so the text's
    // length is room enough until the resize below. With no end pointer passed, libsodium refuses
    // text it cannot decode to the last character, padding included.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The milliseconds are always written as zero: 0 gives 1970-01-01T00:00:00.000Z.
std::string utc_text(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

}  // namespace

struct WsSession;

// The acceptor is built on ioc, so ioc has to be declared before it. The mutex covers the fields
// below it down to refuse_upgrades, apart from the two atomic counters; port is written before the
// thread starts and only read afterwards.
struct FakeCloud::Impl {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    // Keyed by method and by path without the query; each request takes one reply from the front.
    std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> queued;
    std::map<std::pair<std::string, std::string>, FakeHandler> routes;
    std::vector<FakeRequest> log;
    std::map<std::string, std::string> devices;  // connector id -> public key bytes
    std::map<std::string, bool> revoked;
    std::int64_t clock_offset = 0;
    // Held as JSON so that a test can also send a value of the wrong type; null leaves expiresIn
    // out of the token reply.
    nlohmann::json lifetime = 3600;
    std::vector<SeenAssertion> seen;
    std::map<std::string, std::string> tokens;  // token -> connector id
    std::vector<std::string> token_order;
    std::function<std::vector<std::string>(const std::string&)> ws_responder;
    std::vector<std::string> ws_in;
    std::vector<FakeRequest> ws_ups;
    std::size_t pings = 0;
    std::size_t pongs = 0;
    std::atomic<std::size_t> flooded{0};
    std::atomic<std::size_t> flood_cut{0};
    int refuse_upgrades = 0;

    // Touched on the server thread only.
    std::vector<std::weak_ptr<void>> sockets_to_close;
    std::vector<std::shared_ptr<void>> held;  // connections that wait for nothing
    std::vector<std::weak_ptr<WsSession>> ws_sessions;

    FakeReply answer(const FakeRequest& req);
    FakeReply token_endpoint(const FakeRequest& req);
    void accept();
};

// One upgraded connection. The handler of each pending operation holds a shared_ptr to the
// session, and the cloud keeps only weak ones, so the session goes away when its last operation
// ends. The front of outgoing is the message being written: a stream allows one write at a time,
// so others queue behind it.
struct WsSession : std::enable_shared_from_this<WsSession> {
    websocket::stream<tcp::socket> ws;
    FakeCloud::Impl& cloud;
    beast::flat_buffer buffer;
    std::deque<std::pair<std::string, bool>> outgoing;  // message, binary
    std::vector<std::string> flood;                    // sent in turn while nothing else waits
    std::size_t flood_next = 0;
    bool closed = false;

    WsSession(tcp::socket s, FakeCloud::Impl& c) : ws(std::move(s)), cloud(c) {}

    void start(http::request<http::string_body> req) {
        // Captures this and not a shared_ptr: the stream would then own its own session and never
        // be freed. Beast calls it while a read is running, which read() sees to by starting the
        // next read after each message.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            std::lock_guard lock(cloud.mu);
            if (kind == websocket::frame_type::ping) ++cloud.pings;
            if (kind == websocket::frame_type::pong) ++cloud.pongs;
        });
        ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }
    void read() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Any read error, the peer's close among them, ends the loop. The flag makes later
            // sends and pings do nothing.
            if (ec) {
                self->closed = true;
                return;
            }
            std::string text = beast::buffers_to_string(self->buffer.data());
            // Without this the next message would be appended to this one.
            self->buffer.consume(self->buffer.size());
            std::function<std::vector<std::string>(const std::string&)> responder;
            {
                std::lock_guard lock(self->cloud.mu);
                self->cloud.ws_in.push_back(text);
                // Copied under the lock but called outside it, because a responder may take the
                // same mutex, as the one from enable_push() does.
                responder = self->cloud.ws_responder;
            }
            if (responder)
                for (auto& out : responder(text)) self->send(std::move(out));
            self->read();
        });
    }
    void send(std::string text, bool binary = false) {
        if (closed) return;
        outgoing.emplace_back(std::move(text), binary);
        // A size of one means the queue was empty and no write is running. Otherwise the running
        // write's handler goes on to this message.
        if (outgoing.size() == 1) write();
    }
    void ping() {
        if (!closed) ws.async_ping({}, [self = shared_from_this()](beast::error_code) {});
    }
    void start_flood(std::vector<std::string> messages) {
        if (closed) return;
        flood = std::move(messages);
        // When a write is already running, its handler picks up the flood, so a write is started
        // here only on an empty queue. The running index wraps round: three messages go out as 0,
        // 1, 2, 0 and so on.
        if (outgoing.empty() && !flood.empty()) {
            outgoing.emplace_back(flood[flood_next++ % flood.size()], false);
            write();
        }
    }
    void write() {
        ws.binary(outgoing.front().second);
        // The buffer points into the front element, which must stay until the handler pops it.
        // Messages added at the back of a deque meanwhile do not move it.
        ws.async_write(asio::buffer(outgoing.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->outgoing.pop_front();
            if (ec) {
                // Counts only connections that failed while their flood was still on.
                if (!self->flood.empty()) ++self->cloud.flood_cut;
                self->closed = true;
                self->outgoing.clear();
                return;
            }
            if (!self->flood.empty()) {
                // Counts each write that finishes during a flood, including a message queued by
                // send().
                ++self->cloud.flooded;
                // A flood message is added only when nothing else waits, so a reply from send()
                // goes out next instead of behind an endless queue.
                if (self->outgoing.empty())
                    self->outgoing.emplace_back(self->flood[self->flood_next++ % self->flood.size()], false);
            }
            if (!self->outgoing.empty()) self->write();
        });
    }
    void close() {
        if (closed) return;
        // Set at once, so nothing more is queued while the closing handshake runs.
        closed = true;
        ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
    }
};

// One plain HTTP connection, handling one request after another. The buffer, parser, response, raw
// bytes and timer are members because asynchronous operations use them after the starting function
// has returned; the handlers' shared_ptr keeps them alive until then.
struct HttpSession : std::enable_shared_from_this<HttpSession> {
    tcp::socket socket;
    FakeCloud::Impl& cloud;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> response;
    std::string raw;
    asio::steady_timer timer;

    HttpSession(tcp::socket s, FakeCloud::Impl& c) : socket(std::move(s)), cloud(c), timer(socket.get_executor()) {}

    void read() {
        // A parser reads one message only, so each request gets a new one. The buffer stays, since
        // it may already hold the start of the next request.
        parser.emplace();
        // 64u << 20 is 67,108,864 bytes (64 MiB), far above Beast's default limit for a request
        // body.
        parser->body_limit(64u << 20);
        http::async_read(socket, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->handle(self->parser->release());
        });
    }

    void handle(http::request<http::string_body> req) {
        FakeRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        // "/a?b=1" gives "/a"; without a question mark find returns npos and the whole target is
        // taken.
        r.path = r.target.substr(0, r.target.find('?'));
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = std::string(f.value());
        }
        r.body = req.body();
        r.at = std::chrono::steady_clock::now();
        // Upgrades are recorded in ws_ups and not in log, so requests() does not show them. An
        // upgrade asked for on another path is treated as an ordinary request.
        if (websocket::is_upgrade(req) && r.path == "/v1/ws") {
            int refuse = 0;
            {
                std::lock_guard lock(cloud.mu);
                cloud.ws_ups.push_back(r);
                refuse = cloud.refuse_upgrades;
            }
            // Zero means accept; any other value is sent as the HTTP status, and the connection
            // ends after it.
            if (refuse) {
                response = {};
                response.version(req.version());
                response.result(static_cast<http::status>(refuse));
                response.keep_alive(false);
                response.prepare_payload();
                write();
                return;
            }
            auto ws = std::make_shared<WsSession>(std::move(socket), cloud);
            cloud.ws_sessions.push_back(ws);
            ws->start(std::move(req));
            return;
        }
        {
            std::lock_guard lock(cloud.mu);
            // Logged before the reply is worked out, so a test that has its answer also finds the
            // request in requests().
            cloud.log.push_back(r);
        }
        FakeReply reply = cloud.answer(r);
        if (reply.kind == FakeReply::Kind::NoAnswer) {
            // No operation is pending that would keep the session alive. Without this reference
            // the socket would close, and the client would see an end of connection and not
            // silence.
            cloud.held.push_back(shared_from_this());
            return;
        }
        if (reply.kind == FakeReply::Kind::Raw) {
            raw = std::move(reply.body);
            asio::async_write(socket, asio::buffer(raw), [self = shared_from_this()](beast::error_code, std::size_t) {
                beast::error_code ignored;
                self->socket.shutdown(tcp::socket::shutdown_both, ignored);
                self->socket.close(ignored);
            });
            return;
        }
        if (reply.kind == FakeReply::Kind::Close) {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            return;
        }
        response = {};
        response.version(req.version());
        response.result(static_cast<http::status>(reply.status));
        for (const auto& [k, v] : reply.headers) response.set(k, v);
        response.body() = std::move(reply.body);
        response.keep_alive(req.keep_alive());
        // prepare_payload() works out Content-Length from the body, so it has to come after the
        // body is set. A chunked reply carries no length.
        if (reply.chunked)
            response.chunked(true);
        else
            response.prepare_payload();
        if (reply.delay.count() > 0) {
            // The wait is a timer and not a sleep, so the one server thread goes on serving other
            // connections.
            timer.expires_after(reply.delay);
            timer.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->write();
            });
        } else {
            write();
        }
    }

    void write() {
        http::async_write(socket, response, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (self->response.keep_alive()) {
                self->read();
            } else {
                beast::error_code ignored;
                // Shuts only the sending side: the client can read the whole reply and then meets
                // the end of the stream.
                self->socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
    }
};

void FakeCloud::Impl::accept() {
    // Each accepted connection asks for the next one. An error, such as the acceptor being closed
    // by the destructor, ends the chain.
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        auto session = std::make_shared<HttpSession>(std::move(socket), *this);
        sockets_to_close.push_back(session);
        session->read();
        accept();
    });
}

FakeReply FakeCloud::Impl::answer(const FakeRequest& req) {
    FakeHandler handler;
    {
        std::lock_guard lock(mu);
        auto q = queued.find({req.method, req.path});
        if (q != queued.end() && !q->second.empty()) {
            FakeReply r = std::move(q->second.front());
            q->second.pop_front();
            return r;
        }
        auto h = routes.find({req.method, req.path});
        // Copied so that it runs without the lock: a handler may call authorized_device() or
        // queue(), which take it. It runs on the server thread, so while it blocks no other
        // connection is served.
        if (h != routes.end()) handler = h->second;
    }
    // A handler that throws must not take the server's thread down with it.
    try {
        if (handler) return handler(req);
        if (req.method == "POST" && req.path == "/v1/connector/token") return token_endpoint(req);
    } catch (const std::exception& e) {
        return FakeReply::text(500, std::string("fake cloud handler failed: ") + e.what());
    }
    return FakeReply::text(404, "Not Found");
}

// Checks an assertion of the form header.claims.signature and issues a token for it. The order
// decides which error a client sees: shape, then signature, then revocation, then claims, then
// clock. A route or queued reply for the same path takes the place of all this.
FakeReply FakeCloud::Impl::token_endpoint(const FakeRequest& req) {
    const auto invalid = [] { return FakeReply::error(401, "CONNECTOR_ASSERTION_INVALID", "Invalid assertion"); };
    nlohmann::json body = req.json();
    if (!body.is_object() || !body.contains("assertion") || !body["assertion"].is_string()) return invalid();
    const std::string assertion = body["assertion"];
    const auto dot1 = assertion.find('.');
    // With no dot at all, npos is carried over, so the one test below covers both missing dots.
    // For "a.b.c" dot1 is 1 and dot2 is 3, and the claims are the one character from 2. A further
    // dot would land in the signature, where decoding refuses it.
    const auto dot2 = dot1 == std::string::npos ? dot1 : assertion.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return invalid();
    auto header_bytes = b64url_decode(std::string_view(assertion).substr(0, dot1));
    auto claims_bytes = b64url_decode(std::string_view(assertion).substr(dot1 + 1, dot2 - dot1 - 1));
    auto sig = b64url_decode(std::string_view(assertion).substr(dot2 + 1));
    if (!header_bytes || !claims_bytes || !sig) return invalid();
    SeenAssertion seen_one;
    seen_one.header = nlohmann::json::parse(*header_bytes, nullptr, false);
    seen_one.claims = nlohmann::json::parse(*claims_bytes, nullptr, false);
    if (!seen_one.header.is_object() || !seen_one.claims.is_object()) return invalid();
    const std::string kid = seen_one.header.value("kid", "");
    std::lock_guard lock(mu);
    auto device = devices.find(kid);
    const std::string signed_part = assertion.substr(0, dot2);
    // The signature covers the encoded text up to the second dot, not the decoded JSON. The length
    // is compared first because the verify call reads crypto_sign_BYTES bytes whatever the string
    // holds.
    seen_one.signature_valid =
        device != devices.end() && sig->size() == crypto_sign_BYTES &&
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    reinterpret_cast<const unsigned char*>(device->second.data())) == 0;
    const nlohmann::json claims = seen_one.claims;
    // Recorded before the verdict, so assertions() also shows those refused from here on; input
    // that failed the shape checks above is not in it.
    seen.push_back(std::move(seen_one));
    if (!seen.back().signature_valid) return invalid();
    if (revoked[kid]) return FakeReply::error(401, "CONNECTOR_REVOKED", "Connector revoked");
    const auto integer = [&](const char* k) {
        return claims.contains(k) && claims.at(k).is_number_integer() ? std::optional(claims.at(k).get<std::int64_t>())
                                                                       : std::nullopt;
    };
    const auto iat = integer("iat");
    const auto exp = integer("exp");
    // The lifetime must be exactly 60 seconds: an iat of 1000 needs an exp of 1060. Issuer and
    // subject must both equal the key id of the header.
    if (claims.value("aud", "") != "Orlenta/connector-token" || claims.value("iss", "") != kid ||
        claims.value("sub", "") != kid || !iat || !exp || *exp != *iat + 60)
        return invalid();
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        clock_offset;
    // A difference of 300 seconds still passes and 301 does not. With an offset of 600 set, a
    // client whose clock is right is refused and gets the shifted time as serverTime.
    if (std::llabs(*iat - now) > 300)
        return FakeReply::error(401, "CONNECTOR_CLOCK_SKEW", "Clock skew", {{"serverTime", utc_text(now)}});
    // The running number keeps tokens apart even for one connector: the first for "c1" is
    // tok-1-c1, and its next one differs.
    std::string token = "tok-" + std::to_string(token_order.size() + 1) + "-" + kid;
    tokens[token] = kid;
    token_order.push_back(token);
    nlohmann::json reply = {{"accessToken", token}};
    if (!lifetime.is_null()) reply["expiresIn"] = lifetime;
    return FakeReply::json(200, reply);
}

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    auto& a = impl_->acceptor;
    // Port 0 lets the system choose a free port, so servers in tests that run side by side do not
    // collide; the number is read back after the bind.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen();
    impl_->port = a.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when it has no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeCloud::~FakeCloud() {
    // The sockets are closed on the server thread, which is the one that uses them. The raw
    // pointer stays valid because the join below waits until the loop has stopped.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock()) s->ws.next_layer().close(ignored);
        for (auto& w : impl->sockets_to_close)
            if (auto s = std::static_pointer_cast<HttpSession>(w.lock())) s->socket.close(ignored);
        impl->held.clear();
        impl->ioc.stop();
    });
    impl_->thread.join();
}

std::uint16_t FakeCloud::port() const { return impl_->port; }
std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeCloud::queue(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// A second route for the same method and path replaces the first. Replies queued for them are
// still used up before the handler is called.
void FakeCloud::route(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<FakeRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::vector<FakeRequest> FakeCloud::requests_to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<FakeRequest> out;
    for (const auto& r : impl_->log)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

void FakeCloud::add_device(std::string connector_id, std::string public_key) {
    auto key = b64url_decode(public_key);
    // The length is settled here because the signature check in token_endpoint() reads the stored
    // key without looking at its size.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) throw std::invalid_argument("not a public key");
    std::lock_guard lock(impl_->mu);
    impl_->devices[std::move(connector_id)] = *key;
}

void FakeCloud::revoke_device(const std::string& connector_id) {
    std::lock_guard lock(impl_->mu);
    impl_->revoked[connector_id] = true;
}

void FakeCloud::set_clock_offset(std::chrono::seconds offset) {
    std::lock_guard lock(impl_->mu);
    impl_->clock_offset = offset.count();
}

void FakeCloud::set_token_lifetime(nlohmann::json expires_in) {
    std::lock_guard lock(impl_->mu);
    impl_->lifetime = std::move(expires_in);
}

std::vector<SeenAssertion> FakeCloud::assertions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

std::vector<std::string> FakeCloud::issued_tokens() const {
    std::lock_guard lock(impl_->mu);
    return impl_->token_order;
}

// The scheme is matched exactly, and its 7 characters are cut off before the lookup. The token's
// lifetime and a later revocation play no part here.
std::optional<std::string> FakeCloud::authorized_device(const FakeRequest& request) const {
    const std::string auth = request.header("authorization");
    if (!auth.starts_with("Bearer ")) return std::nullopt;
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tokens.find(auth.substr(7));
    if (it == impl_->tokens.end()) return std::nullopt;
    return it->second;
}

void FakeCloud::on_ws_message(std::function<std::vector<std::string>(const std::string&)> responder) {
    std::lock_guard lock(impl_->mu);
    impl_->ws_responder = std::move(responder);
}

void FakeCloud::ws_send_all(const std::string& text) {
    asio::post(impl_->ioc, [impl = impl_.get(), text] {
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock()) s->send(text);
    });
}

void FakeCloud::ws_close_all() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock()) s->close();
    });
}

// Counted on the server thread, where the sessions live, while the caller waits. Never call it
// from a route handler or a WebSocket responder: these run on that thread, and the wait would not
// end. A ws_close_all() made just before by the same thread has already been carried out.
std::size_t FakeCloud::ws_connections() const {
    std::promise<std::size_t> count;
    auto f = count.get_future();
    asio::post(impl_->ioc, [impl = impl_.get(), &count] {
        std::size_t n = 0;
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock(); s && !s->closed) ++n;
        count.set_value(n);
    });
    return f.get();
}

std::vector<std::string> FakeCloud::ws_received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ws_in;
}

std::vector<FakeRequest> FakeCloud::ws_upgrades() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ws_ups;
}

// Takes the place of any responder set before. An "auth" message with an issued token of a
// connector that is not revoked is answered with "ready"; anything else gets no answer, and the
// connection stays open.
void FakeCloud::enable_push() {
    on_ws_message([impl = impl_.get()](const std::string& text) -> std::vector<std::string> {
        const auto msg = nlohmann::json::parse(text, nullptr, false);
        if (!msg.is_object() || msg.value("t", nlohmann::json()) != "auth" || !msg.contains("token") ||
            !msg["token"].is_string())
            return {};
        std::lock_guard lock(impl->mu);
        auto device = impl->tokens.find(msg["token"].get<std::string>());
        if (device == impl->tokens.end() || impl->revoked[device->second]) return {};
        return {R"({"t":"ready"})"};
    });
}

void FakeCloud::push_fiscal() { ws_send_all(R"({"t":"fiscal"})"); }

void FakeCloud::ws_flood(std::vector<std::string> messages) {
    asio::post(impl_->ioc, [impl = impl_.get(), messages = std::move(messages)] {
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock()) s->start_flood(messages);
    });
}

// The message being written still goes out, but no further one is added.
void FakeCloud::ws_flood_stop() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock()) s->flood.clear();
    });
}

std::size_t FakeCloud::ws_flooded() const { return impl_->flooded.load(); }

std::size_t FakeCloud::ws_flood_cut() const { return impl_->flood_cut.load(); }

// The binary flag travels with each queued message, so text and binary ones can be mixed.
void FakeCloud::ws_send_binary_all(const std::string& bytes) {
    asio::post(impl_->ioc, [impl = impl_.get(), bytes] {
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock()) s->send(bytes, true);
    });
}

void FakeCloud::ws_ping_all() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        for (auto& w : impl->ws_sessions)
            if (auto s = w.lock()) s->ping();
    });
}

std::size_t FakeCloud::ws_pings() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pings;
}

std::size_t FakeCloud::ws_pongs() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pongs;
}

// Applies to upgrades still to come and leaves open connections alone; 0 accepts them again.
void FakeCloud::ws_refuse_upgrades(int status) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse_upgrades = status;
}

}  // namespace orlenta::test
