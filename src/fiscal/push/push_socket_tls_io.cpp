#include "fiscal/push/push_beast_tls.h"

// The reads and writes of an open TLS connection, apart from its handshake (push_socket_tls.cpp):
// the two are the slowest code of the program to compile.
namespace orlenta::push_beast {

std::unique_ptr<PushConnection> tls_connection(std::unique_ptr<asio::io_context> ioc,
                                               std::unique_ptr<asio::ssl::context> tls, std::unique_ptr<TlsWs> ws) {
    return std::make_unique<WsConnection<TlsWs, std::unique_ptr<asio::ssl::context>>>(std::move(ioc), std::move(tls),
                                                                                     std::move(ws));
}

}  // namespace orlenta::push_beast
