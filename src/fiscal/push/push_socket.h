#pragma once
// The WebSocket connection under the push channel: plain to this computer, TLS with the
// certificate and host name checked everywhere else. Everything of the WebSocket library stays
// inside push_socket_plain.cpp and push_socket_tls.cpp (behind push_connection.h).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orlenta {

// Limits that keep a silent or misbehaving service from holding the channel for ever: connecting
// (name lookup, TCP, TLS and the upgrade) must finish within `connect_timeout`; an open connection
// on which nothing arrives for half of `idle_timeout` is pinged, and closed when nothing arrives
// within the rest; a message larger than `message_limit` breaks the connection.
struct PushSocketLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    std::size_t message_limit = 64 * 1024;
};

// What one read of the connection gave: a whole text message, the service's close frame, or a
// failure (the error text in `text`). Binary messages, pings and pongs never come out of a read.
struct PushFrame {
    enum class Kind { Text, Closed, Failed };
    Kind kind = Kind::Failed;
    std::string text;
};

class PushSocket {
public:
    ~PushSocket();
    PushSocket(const PushSocket&) = delete;
    PushSocket& operator=(const PushSocket&) = delete;

    // Opens the connection and performs the client handshake; the error is the cause only.
    // Only ws:// to a loopback address and wss:// are accepted.
    static Result<std::unique_ptr<PushSocket>> open(const std::string& url, const PushSocketLimits& limits = {});

    // Sends one text message.
    Status send_text(std::string_view text);
    // Blocks until the next text message, the close frame or a failure.
    PushFrame read();

    struct Impl;

private:
    explicit PushSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlenta
