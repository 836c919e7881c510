#pragma once
// Private to the push socket: the open connection under PushSocket, plain (push_socket_plain.cpp)
// or TLS (push_socket_tls.cpp). The two halves of the WebSocket library are slow to compile, so
// each has a translation unit of its own and the rest of the program sees only this interface.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fiscal/push/push_socket.h"
#include "util/result.h"

namespace orlenta {

struct WsAddress {
    bool tls = false;
    std::string host;       // without the brackets of an IPv6 address
    std::string port;       // the URL's or the scheme's default
    std::string authority;  // the Host header: host, and the port when the URL names one
    std::string target;     // path and query
};

class PushConnection {
public:
    virtual ~PushConnection() = default;
    virtual Status send_text(std::string_view text) = 0;
    virtual PushFrame read() = 0;
};

// Connect, and with TLS check the certificate and host name, and perform the client handshake,
// all before `deadline`; the error is the cause only. `url` is the address as given, for errors.
Result<std::unique_ptr<PushConnection>> open_plain_connection(const WsAddress& address, const PushSocketLimits& limits,
                                                              std::chrono::steady_clock::time_point deadline);
Result<std::unique_ptr<PushConnection>> open_tls_connection(const WsAddress& address, const std::string& url,
                                                            const PushSocketLimits& limits,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace orlenta
