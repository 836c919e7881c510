#pragma once
// A stand-in for the cloud service on 127.0.0.1 (a free port), for the connector's tests: routes
// with scripted replies, a log of every request, a token endpoint that checks the device's
// signed assertions, and a WebSocket endpoint at /v1/ws. One thread; the destructor stops it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta::test {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point at;  // when it was read whole

    std::string header(std::string_view name) const;  // "" when absent
    nlohmann::json json() const;                     // the body parsed; null when it is not JSON
};

struct FakeReply {
    enum class Kind { Answer, NoAnswer, Close, Raw };
    Kind kind = Kind::Answer;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    // Sends the body in chunked encoding, so the reply announces no length.
    bool chunked = false;

    static FakeReply json(int status, const nlohmann::json& body);
    static FakeReply text(int status, std::string body);
    // The service's error body: {"code", "message", "details"}.
    static FakeReply error(int status, std::string code, std::string message = "",
                           nlohmann::json details = nlohmann::json::object());
    static FakeReply redirect(int status, std::string location);
    // Reads the request and never answers (the connection stays open until the server stops).
    static FakeReply no_answer();
    // Reads the request and closes the connection without a word.
    static FakeReply closed();
    // Writes these bytes as they stand (status line and headers included), then closes.
    static FakeReply raw(std::string bytes);
    // A file: status 200, application/octet-stream.
    static FakeReply bytes(std::string body);
    FakeReply without_length() &&;
    FakeReply after(std::chrono::milliseconds d) &&;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

// An assertion as the token endpoint received it.
struct SeenAssertion {
    nlohmann::json header;
    nlohmann::json claims;
    bool signature_valid = false;
};

class FakeCloud {
public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // A reply used once for the next request to this method and path; queued replies go first,
    // in order, before the route's handler.
    void queue(std::string method, std::string path, FakeReply reply);
    // The handler of a route when no queued reply waits. Runs on the server's thread.
    void route(std::string method, std::string path, FakeHandler handler);

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(std::string_view method, std::string_view path) const;

    // The token endpoint (POST /v1/connector/token) accepts assertions of known devices whose
    // signature holds against the public key given here (base64url) and whose claims are right.
    void add_device(std::string connector_id, std::string public_key);
    // Its later token requests are refused with CONNECTOR_REVOKED.
    void revoke_device(const std::string& connector_id);
    // The service's clock runs this far from the system clock; an assertion whose `iat` is more
    // than five minutes off its clock is refused with CONNECTOR_CLOCK_SKEW and `serverTime`.
    void set_clock_offset(std::chrono::seconds offset);
    // `expiresIn` of the tokens issued from now on; null leaves the key out.
    void set_token_lifetime(nlohmann::json expires_in);
    std::vector<SeenAssertion> assertions() const;
    std::vector<std::string> issued_tokens() const;
    // The device a request's bearer token was issued to.
    std::optional<std::string> authorized_device(const FakeRequest& request) const;

    // WebSocket at /v1/ws. `responder` answers each text message with any number of messages.
    void on_ws_message(std::function<std::vector<std::string>(const std::string&)> responder);
    void ws_send_all(const std::string& text);
    void ws_close_all();
    std::size_t ws_connections() const;
    std::vector<std::string> ws_received() const;
    std::vector<FakeRequest> ws_upgrades() const;

    // The service's side of the push channel: an "auth" message with a token this service issued
    // (to a device not revoked since) is answered with {"t":"ready"}; any other message with
    // nothing. Replaces a responder set with on_ws_message.
    void enable_push();
    // {"t":"fiscal"} to every open WebSocket connection.
    void push_fiscal();
    // Every connection open now gets these text messages in turn, each as soon as the one before
    // has gone out, until ws_flood_stop(); ws_flooded() counts those sent. The server answers
    // requests meanwhile. Whatever is sent after the stop (a close) follows the flood's last one.
    void ws_flood(std::vector<std::string> messages);
    void ws_flood_stop();
    std::size_t ws_flooded() const;
    // Connections whose flood ended because a write failed: the device went away mid-flood.
    std::size_t ws_flood_cut() const;
    void ws_send_binary_all(const std::string& bytes);
    void ws_ping_all();
    // Pings and pongs received on all WebSocket connections.
    std::size_t ws_pings() const;
    std::size_t ws_pongs() const;
    // Upgrade requests at /v1/ws are answered with this plain HTTP status instead (0: accepted).
    void ws_refuse_upgrades(int status);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlenta::test
