/*
 * Accepts TLS connections, upgrades them to WebSocket and records each message they send.
 * Asynchronous operations run on one thread inside a single io_context: the accept loop makes a
 * TlsSession per connection, which goes through TLS handshake, WebSocket accept and then a read
 * loop. Public methods run on the caller's thread, so they either lock the mutex to copy results
 * or post work to the server thread.
 */
#include "support/fake_cloud/tls_ws_server.h"

#include <utility>  // before Boost.Asio, whose coroutine header uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace orlenta::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct TlsSession;

// `mu` guards `received` and `failed`, which the server thread writes and callers read. `port` is
// set before the thread starts and stays unchanged, so it needs no lock.
struct TlsWsServer::Impl {
    asio::io_context ioc{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    std::vector<std::string> received;
    std::size_t failed = 0;
    std::vector<std::weak_ptr<TlsSession>> sessions;  // server thread only

    void accept();
};

// Pending handlers keep a session alive through `self`; the server holds weak pointers. When a
// step fails and starts no further operation, the last reference goes and the connection with it.
struct TlsSession : std::enable_shared_from_this<TlsSession> {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    TlsWsServer::Impl& server;
    beast::flat_buffer buffer;
    // A member because async_write does not copy its buffer: the text must live until the write
    // completes.
    std::string reply;
    bool open = false;

    TlsSession(tcp::socket s, TlsWsServer::Impl& srv) : ws(beast::tcp_stream(std::move(s)), srv.tls), server(srv) {}

    void start() {
        ws.next_layer().async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                std::lock_guard lock(self->server.mu);
                ++self->server.failed;
                return;
            }
            self->ws.async_accept([self](beast::error_code ec2) {
                if (ec2) return;
                self->open = true;
                self->read();
            });
        });
    }
    void read() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->open = false;
                return;
            }
            std::string text = beast::buffers_to_string(self->buffer.data());
            // Without this, the next message would be appended to the one just read.
            self->buffer.consume(self->buffer.size());
            {
                std::lock_guard lock(self->server.mu);
                self->server.received.push_back(text);
            }
            // Text that is not JSON gives a discarded value instead of an exception; it stays in
            // `received` but gets no answer.
            const auto msg = nlohmann::json::parse(text, nullptr, false);
            if (msg.is_object() && msg.value("t", nlohmann::json()) == "auth") {
                self->reply = R"({"t":"ready"})";
                self->ws.text(true);
                self->ws.async_write(asio::buffer(self->reply), [self](beast::error_code, std::size_t) { self->read(); });
                return;
            }
            self->read();
        });
    }
};

void TlsWsServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        auto session = std::make_shared<TlsSession>(std::move(socket), *this);
        sessions.push_back(session);
        session->start();
        accept();
    });
}

TlsWsServer::TlsWsServer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem)
    : impl_(std::make_unique<Impl>()) {
    impl_->tls.use_certificate_chain_file(cert_pem.string());
    impl_->tls.use_private_key_file(key_pem.string(), asio::ssl::context::pem);
    auto& a = impl_->acceptor;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen();
    impl_->port = a.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when there is no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Sockets belong to the server thread, so closing is posted there; stop() then lets run() return
// and the join finish.
TlsWsServer::~TlsWsServer() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& w : impl->sessions)
            if (auto s = w.lock()) beast::get_lowest_layer(s->ws).socket().close(ignored);
        impl->ioc.stop();
    });
    impl_->thread.join();
}

std::uint16_t TlsWsServer::port() const { return impl_->port; }

std::vector<std::string> TlsWsServer::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

std::size_t TlsWsServer::failed_handshakes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->failed;
}

void TlsWsServer::close_all() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        for (auto& w : impl->sessions)
            if (auto s = w.lock(); s && s->open) {
                // Cleared first, so a second close_all() does not start another close on the same
                // stream.
                s->open = false;
                s->ws.async_close(websocket::close_code::normal, [s](beast::error_code) {});
            }
    });
}

}  // namespace orlenta::test
