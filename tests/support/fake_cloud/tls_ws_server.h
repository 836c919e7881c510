#pragma once
// The push channel's end of the cloud service over TLS, on 127.0.0.1 (a free port): serves the
// certificate it is given, accepts WebSocket connections at any path and answers an "auth"
// message with {"t":"ready"}. One thread; the destructor stops it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orlenta::test {

class TlsWsServer {
public:
    TlsWsServer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem);
    ~TlsWsServer();
    TlsWsServer(const TlsWsServer&) = delete;
    TlsWsServer& operator=(const TlsWsServer&) = delete;

    std::uint16_t port() const;
    // Text messages received over connections whose TLS and WebSocket handshakes succeeded.
    std::vector<std::string> received() const;
    // TLS handshakes that failed (the client refused the certificate, or spoke no TLS).
    std::size_t failed_handshakes() const;
    // Closes every open connection with a close frame.
    void close_all();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlenta::test
