#pragma once
// Private to the push socket's TLS half: the handshake (push_socket_tls.cpp) and the reads and
// writes of the open connection (push_socket_tls_io.cpp) compile side by side.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "fiscal/push/push_beast.h"

namespace orlenta::push_beast {

using TlsWs = WsStream<beast::ssl_stream<beast::tcp_stream>>;

// The open connection over `ws`, which uses `tls`; both are kept until it ends, and the loop
// `ioc` that runs them.
std::unique_ptr<PushConnection> tls_connection(std::unique_ptr<asio::io_context> ioc,
                                               std::unique_ptr<asio::ssl::context> tls, std::unique_ptr<TlsWs> ws);

}  // namespace orlenta::push_beast
