#include "http/http_client.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/text.h"
#include "util/version.h"

namespace orlenta {

namespace {

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

std::optional<UrlParts> parse_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            out = UrlParts{ascii_lower(scheme), ascii_lower(host), port};
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool same_origin(const std::optional<UrlParts>& a, const std::optional<UrlParts>& b) {
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Sink {
    CURL* curl = nullptr;
    std::string body;
    std::size_t limit = 0;
    bool overflow = false;
    const BodyReader* reader = nullptr;
    bool reader_stopped = false;
    std::vector<HttpHeader> headers;
};

bool has_location(const std::vector<HttpHeader>& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const HttpHeader& h) { return ascii_lower(h.name) == "location"; });
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of a redirect that will be followed is nobody's answer; it is read to its end
    // (and dropped) because the library names the target only once the whole reply is in.
    if (is_redirect(status) && has_location(sink->headers)) return len;
    if (sink->reader && *sink->reader) {
        if (!(*sink->reader)(status, sink->headers, std::string_view(data, len))) {
            sink->reader_stopped = true;
            return 0;
        }
        return len;
    }
    if (sink->body.size() + len > sink->limit) {
        sink->body.append(data, sink->limit - sink->body.size());
        sink->overflow = true;
        return 0;
    }
    sink->body.append(data, len);
    return len;
}

// A request body handed to the library piece by piece. It cannot be rewound: libcurl resends a
// request whose reused connection died before any answer, and a body the service may already
// have taken (an upload's chunk) must not go out twice. The request fails instead.
struct BodySource {
    std::string_view body;
    std::size_t sent = 0;
};

size_t read_body(char* buffer, size_t size, size_t n, void* user) {
    auto* source = static_cast<BodySource*>(user);
    const size_t len = std::min(size * n, source->body.size() - source->sent);
    std::memcpy(buffer, source->body.data() + source->sent, len);
    source->sent += len;
    return len;
}

int refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// Keeps the header lines of the reply being received; a new status line starts them afresh
// (interim and redirect replies come first).
size_t collect_header(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        sink->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && sink->headers.size() < 200) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        sink->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return len;
}

}  // namespace

struct HttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::unique_ptr<Handle> h, std::chrono::milliseconds timeout) : h_(std::move(h)), timeout_(timeout) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> http_client(std::chrono::milliseconds timeout) {
    ensure_curl();
    auto h = std::make_unique<HttpClient::Handle>();
    h->curl = curl_easy_init();
    if (!h->curl) return fail("Nie moge otworzyc klienta HTTP: curl_easy_init failed");
    return HttpClient(std::move(h), timeout);
}

Status check_request_url(const std::string& url) {
    auto parts = parse_url(url);
    // The library would guess a scheme for it (plain http for "host:port") and send the request
    // there in the clear.
    if (!parts) return fail("not a valid https:// address");
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http") {
        if (loopback_host(parts->host)) return {};
        return fail("plain http is refused except to this computer; use https://");
    }
    return fail("unsupported scheme " + parts->scheme + "://");
}

bool is_absolute_url(const std::string& url) { return parse_url(url).has_value(); }

bool is_loopback_http_url(const std::string& url) {
    auto parts = parse_url(url);
    return parts && parts->scheme == "http" && loopback_host(parts->host);
}

Status check_redirect(const std::string& from, const std::string& to) {
    auto a = parse_url(from);
    auto b = parse_url(to);
    if (!b) return fail("redirect to an unreadable address");
    if (a && a->scheme == "https" && b->scheme != "https") return fail("redirect from https to plain http is refused");
    return check_request_url(to);
}

Result<HttpReply> HttpClient::send(std::string_view method, const std::string& url,
                                   const std::vector<HttpHeader>& headers, std::string_view body) {
    // A value from the service (a token) with a line break in it would add headers of its own.
    for (const auto& h : headers)
        if ((h.name + h.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail("header " + h.name + " holds a line break");
    CURL* c = h_->curl;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    const auto origin = parse_url(url);
    std::string current = url;
    const std::string method_text(method);
    for (int redirects = 0;; ++redirects) {
        if (auto ok = check_request_url(current); !ok) return fail(ok.error());
        curl_easy_reset(c);
        Sink sink;
        sink.curl = c;
        sink.limit = reply_limit_;
        sink.reader = &body_reader_;
        std::array<char, CURL_ERROR_SIZE> errbuf{};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("Operation timed out after " + std::to_string(timeout_.count()) + " milliseconds");
        const std::string agent = "orlenta-integrator/" + std::string(APP_VERSION);
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Plain http goes only to this computer and never by way of a proxy, which would see the
        // request in the clear (a signed assertion, a token); https keeps the environment's proxy.
        if (is_loopback_http_url(current)) curl_easy_setopt(c, CURLOPT_PROXY, "");
        // Redirects are followed below, where each target is checked before anything goes to it.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
        bool own_accept = false;
        for (const auto& h : headers) own_accept = own_accept || ascii_lower(h.name) == "accept";
        curl_slist* list = own_accept ? nullptr : curl_slist_append(nullptr, "Accept: */*");
        list = curl_slist_append(list, "Expect:");
        const bool keep_credentials = same_origin(origin, parse_url(current));
        for (const auto& h : headers) {
            if (!keep_credentials && ascii_lower(h.name) == "authorization") continue;
            list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
        }
        BodySource source{body};
        if (body.empty()) {
            // Without a body the request goes without one: libcurl's POST mode would add a
            // form content type and a zero length.
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            if (method_text != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
        } else {
            if (method_text != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
            curl_easy_setopt(c, CURLOPT_READDATA, &source);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, refuse_rewind);
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        const CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(list);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A body over the limit was read no further; the reply it came with stands.
        if (rc != CURLE_OK && !sink.overflow) {
            // A reader that stopped the transfer knows why; a body broken off on its way to a
            // reader is a failed transfer, not a complete reply.
            if (sink.reader_stopped) return HttpReply{status, {}, std::move(sink.headers)};
            // Once a status has arrived, a body that could not be read counts as empty.
            if (status > 0 && !is_redirect(status) && !body_reader_) return HttpReply{status, {}, std::move(sink.headers)};
            // The library wanted to send the body again on a fresh connection (see BodySource);
            // its own text for that names its seek callback.
            if (rc == CURLE_SEND_FAIL_REWIND)
                return fail("the connection closed without an answer; the request was not sent again");
            std::string cause = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(rc);
            while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
            // The library's text can quote what the server sent; it goes on to a page.
            return fail(utf8_lossy(cause));
        }
        if (is_redirect(status)) {
            char* location = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            if (location) {
                if (redirects >= 10) return fail("Maximum (10) redirects followed");
                const std::string next = location;
                if (auto ok = check_redirect(current, next); !ok) return fail(ok.error());
                current = next;
                continue;
            }
        }
        return HttpReply{status, std::move(sink.body), std::move(sink.headers), sink.overflow};
    }
}

std::string reply_too_large(const HttpReply& reply) {
    return "the reply is larger than " + std::to_string(reply.body.size()) + " bytes";
}

Result<JsonValue> reply_json(const HttpReply& reply) {
    if (reply.body_cut) return fail(reply_too_large(reply));
    return parse_json(reply.body);
}

std::string url_path_segment(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    // "." and ".." are unreserved but would climb the path.
    if (out == "." || out == "..") {
        std::string dots;
        for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
        return dots;
    }
    return out;
}

}  // namespace orlenta
