#pragma once
// The one way the connector talks to the cloud service: a blocking HTTP client built anew for
// each operation, the API base address, and the Polish texts of every failure.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/stored.h"
#include "host/app_handle.h"
#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

// The built-in production address (a build setting, ORLENTA_API_BASE_URL).
std::string default_api_base_url();

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpReply {
    long status = 0;
    std::string body;
    std::vector<HttpHeader> headers;  // of the final reply, in the order received
    // The body went past the client's size limit: reading stopped there and `body` holds what
    // came before it. The status stands all the same.
    bool body_cut = false;
};

// Takes a reply's body piece by piece as it arrives, with the reply's status and headers,
// instead of the client collecting it; redirect replies are not given to it. Answering false
// stops the transfer.
using BodyReader = std::function<bool(long status, const std::vector<HttpHeader>& headers, std::string_view piece)>;

class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // One request, following redirects (a POST stays a POST, never from https to plain http,
    // at most 10). A body goes out once: when the connection dies under it, the request fails
    // rather than being sent again. An empty body sends none (no content type either). The
    // error is the cause only: the client library's text or the refusal.
    Result<HttpReply> send(std::string_view method, const std::string& url, const std::vector<HttpHeader>& headers,
                           std::string_view body);

    // Total time for one request, redirects included; 60 seconds unless set.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Reading a reply's body stops at this many bytes (the reply is then marked cut); the
    // connector's answers are small.
    void set_reply_limit(std::size_t bytes) { reply_limit_ = bytes; }
    // From now on bodies go to the reader (which keeps its own limit) instead of the reply.
    void set_body_reader(BodyReader reader) { body_reader_ = std::move(reader); }

private:
    friend Result<HttpClient> api_client();
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> h_;
    std::chrono::milliseconds timeout_;
    std::size_t reply_limit_ = 16u << 20;
    BodyReader body_reader_;
};

// A new client, or "Nie moge otworzyc klienta HTTP: {}".
Result<HttpClient> api_client();

// The stored address (also an empty one) or the built-in one, without trailing "/".
std::string api_base_url(const Stored& stored);
std::string stored_api_base_url(AppHandle& app);

// POSTs the value (compact; keys of objects in byte order, as nlohmann::json keeps them) with an
// optional bearer token; gives the reply's JSON (null for an empty body) or the failure's text.
Result<JsonValue> post_json(HttpClient& client, const std::string& url, const std::optional<std::string>& token,
                            const nlohmann::json& body);
// The same for a body already written as JSON text.
Result<JsonValue> post_json_text(HttpClient& client, const std::string& url, const std::optional<std::string>& token,
                                 std::string_view body);

// Why a cut body cannot be read: "the reply is larger than N bytes".
std::string reply_too_large(const HttpReply& reply);
// The reply's body as JSON; a cut body is refused as too large rather than read as broken JSON.
Result<JsonValue> reply_json(const HttpReply& reply);

// The `code` text of an error body, if there is one.
std::optional<std::string> error_code(std::string_view body);

// The Polish text for a refused request.
std::string server_error_message(long status, std::string_view body);

// Whether a request may go to this address: https anywhere, plain http only to this computer.
// An address that does not read as one of these (no scheme, say) is refused, never guessed at.
// Gives the reason of a refusal.
Status check_request_url(const std::string& url);

// Whether the text is an absolute address with a scheme and a host.
bool is_absolute_url(const std::string& url);

// Whether the address is plain http to this computer (127.0.0.0/8, localhost, [::1]).
bool is_loopback_http_url(const std::string& url);

// Whether a redirect from one address to another may be followed.
Status check_redirect(const std::string& from, const std::string& to);

// A text made safe as one segment of a URL path (everything but the unreserved characters
// percent-encoded), for ids that the service hands out.
std::string url_path_segment(std::string_view text);

}  // namespace orlenta
