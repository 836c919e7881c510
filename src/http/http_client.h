#pragma once
// The program's one HTTP client: blocking and built anew for each operation. Plain http goes only
// to this computer and never through a proxy (https uses the one the environment names), every
// redirect is checked before it is followed, and replies are read within a size limit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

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

    // Total time for one request, redirects included; the one given to http_client unless set.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Reading a reply's body stops at this many bytes (the reply is then marked cut); the
    // connector's answers are small.
    void set_reply_limit(std::size_t bytes) { reply_limit_ = bytes; }
    // From now on bodies go to the reader (which keeps its own limit) instead of the reply.
    void set_body_reader(BodyReader reader) { body_reader_ = std::move(reader); }

private:
    friend Result<HttpClient> http_client(std::chrono::milliseconds timeout);
    struct Handle;
    HttpClient(std::unique_ptr<Handle> h, std::chrono::milliseconds timeout);
    std::unique_ptr<Handle> h_;
    std::chrono::milliseconds timeout_;
    std::size_t reply_limit_ = 16u << 20;
    BodyReader body_reader_;
};

// A new client whose requests each take at most `timeout` in all, or
// "Nie moge otworzyc klienta HTTP: {}".
Result<HttpClient> http_client(std::chrono::milliseconds timeout);

// Why a cut body cannot be read: "the reply is larger than N bytes".
std::string reply_too_large(const HttpReply& reply);
// The reply's body as JSON; a cut body is refused as too large rather than read as broken JSON.
Result<JsonValue> reply_json(const HttpReply& reply);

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
