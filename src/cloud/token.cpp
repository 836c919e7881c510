/*
 * Obtains the bearer token that requests to the service carry, by signing a short-lived assertion
 * with the device key and trading it at the token endpoint. access_token drives the path: it
 * answers from the shared cloud state while the cached token is fresh, otherwise it loads the key,
 * posts an assertion and caches what comes back. A refusal for clock skew teaches it the offset
 * between the local clock and the service's, which is kept in the same state and shifts later
 * assertions. The state is locked only for brief reads and writes, not during the exchange itself.
 */
#include "cloud/token.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "cloud/api_client.h"
#include "cloud/cloud_platform.h"
#include "cloud/cloud_state.h"
#include "cloud/revocation.h"
#include "util/civil_time.h"

namespace orlenta {

// Constructed on the first call, which C++ makes thread-safe, so code that runs during static
// initialisation can use it too.
CloudStateCell& CLOUD_STATE() {
    static CloudStateCell cell;
    return cell;
}

std::int64_t unix_now() { return std::max<std::int64_t>(0, cloud_platform().clock->unix_seconds()); }

// No whitespace is written, and invalid UTF-8 is replaced instead of making dump throw.
static std::string compact(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string build_assertion(const std::string& connector_id, const DeviceKey& key, std::int64_t iat,
                            const std::array<unsigned char, 16>& jti) {
    static const char hex[] = "0123456789abcdef";
    std::string jti_hex;
    for (unsigned char b : jti) {
        jti_hex += hex[b >> 4];
        jti_hex += hex[b & 15];
    }
    // nlohmann::json keeps object keys in byte order, which the service's verifier expects.
    const nlohmann::json header = {{"alg", "EdDSA"}, {"kid", connector_id}, {"typ", "JWT"}};
    // The assertion lives one minute: an iat of 1000 gives an exp of 1060. The device is both
    // issuer and subject.
    const nlohmann::json claims = {
        {"aud", "Orlenta/connector-token"}, {"exp", iat + 60},    {"fingerprint", device_fingerprint()},
        {"iat", iat},                        {"iss", connector_id}, {"jti", jti_hex},
        {"sub", connector_id},               {"version", app_version()},
    };
    const std::string signing_input = base64url_encode(compact(header)) + "." + base64url_encode(compact(claims));
    // The signature covers the encoded text, dot included, so these exact bytes must be the ones
    // sent.
    const auto sig = key.sign(signing_input);
    return signing_input + "." + base64url_encode(sig.data(), sig.size());
}

// An HTTP error status still comes back as a reply, since access_token needs its body; only
// missing randomness or a failed send is a failure here. Each call draws a new jti, so a retry is
// a new assertion.
Result<HttpReply> post_token_assertion(HttpClient& client, const std::string& token_url,
                                       const std::string& connector_id, const DeviceKey& key,
                                       std::int64_t clock_offset_secs) {
    const std::int64_t iat = unix_now() + clock_offset_secs;
    std::array<unsigned char, 16> jti{};
    // An id that is not random could be taken for a replay of an earlier assertion.
    if (auto r = cloud_platform().random_bytes(jti); !r) return fail("Brak zrodla losowosci: " + r.error());
    const nlohmann::json body = {{"assertion", build_assertion(connector_id, key, iat, jti)}};
    auto reply = client.send("POST", token_url, {{"Content-Type", "application/json"}}, compact(body));
    if (!reply) return fail("Brak polaczenia z " + token_url + ": " + reply.error());
    return reply;
}

// Succeeds only if the whole field is a number: "07" gives 7, while "7Z" or a lone sign gives
// nothing.
static std::optional<std::int64_t> signed_field(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<std::int64_t> server_time_from_error(std::string_view body) {
    auto v = parse_json(body);
    if (!v || !v->is_object()) return std::nullopt;
    const JsonValue* details = v->find("details");
    if (!details || !details->is_object()) return std::nullopt;
    const JsonValue* time = details->find("serverTime");
    // The length check keeps every substr below inside the text.
    if (!time || !time->is_string() || time->as_string().size() < 19) return std::nullopt;
    const std::string_view t = time->as_string();
    const auto year = signed_field(t.substr(0, 4));
    const auto month = signed_field(t.substr(5, 2));
    const auto day = signed_field(t.substr(8, 2));
    const auto hour = signed_field(t.substr(11, 2));
    const auto minute = signed_field(t.substr(14, 2));
    const auto second = signed_field(t.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // For "1970-01-02T00:01:40Z" this is 1 * 86400 + 0 + 60 + 40 = 86500. Whatever follows the
    // seconds is not read.
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::int64_t token_keep_seconds(const JsonValue* expires_in) {
    constexpr std::int64_t fallback = 840;
    if (!expires_in) return fallback;
    std::int64_t n = 0;
    if (expires_in->kind() == JsonValue::Kind::Int) {
        n = expires_in->as_int();
    } else if (expires_in->kind() == JsonValue::Kind::UInt) {
        // The cast below would turn a larger value negative, and it would then be kept for 60
        // seconds.
        if (expires_in->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fallback;
        n = static_cast<std::int64_t>(expires_in->as_uint());
    } else {
        return fallback;
    }
    // Dropping a minute early avoids sending a token about to expire: 900 gives 840 and 121 gives
    // 61. From 120 down, zero and negatives included, the answer is 60.
    return n <= 120 ? 60 : n - 60;
}

Result<std::string> access_token(AppHandle& app, const Stored& stored) {
    if (!stored.connector_id || stored.connector_id->empty())
        return fail("Urzadzenie nie jest jeszcze sparowane z lecznica.");
    const std::string& connector_id = *stored.connector_id;
    auto& platform = cloud_platform();
    {
        CloudStateLock lock;
        if (lock.broken()) return fail("Stan zajety");
        auto& s = lock.state();
        if (s.token && platform.clock->now() < s.token_expires_at) return *s.token;
    }
    auto key = load_device_key(app, stored);
    if (!key) return fail(key.error());
    auto client = api_client();
    if (!client) return fail(client.error());
    const std::string token_url = api_base_url(stored) + "/v1/connector/token";
    std::int64_t offset = 0;
    {
        // Unlike the cache check above, a broken lock is tolerated from here on: the offset stays
        // 0 and the results are simply not stored.
        CloudStateLock lock;
        if (!lock.broken()) offset = lock.state().clock_offset_secs;
    }
    auto reply = post_token_assertion(*client, token_url, connector_id, *key, offset);
    if (!reply) return fail(reply.error());
    if (reply->status >= 400 && error_code(reply->body) == "CONNECTOR_CLOCK_SKEW") {
        if (auto server_time = server_time_from_error(reply->body)) {
            // Measured against the unshifted clock, so it replaces the old offset and is not added
            // to it: server 1100 and local 1000 give 100.
            offset = *server_time - unix_now();
            {
                CloudStateLock lock;
                if (!lock.broken()) lock.state().clock_offset_secs = offset;
            }
            // Tried once more only; a second refusal, for skew or anything else, ends in the error
            // branch below.
            reply = post_token_assertion(*client, token_url, connector_id, *key, offset);
            if (!reply) return fail(reply.error());
        }
    }
    if (reply->status >= 400) {
        // Revocation is checked first, so that its own text takes precedence over the general
        // server message.
        if (handle_revoked(app, reply->body)) return fail(std::string(REVOKED_TEXT));
        return fail(server_error_message(reply->status, reply->body));
    }
    auto value = reply_json(*reply);
    if (!value) return fail("Nieczytelna odpowiedz serwera: " + value.error());
    const JsonValue* token = value->is_object() ? value->find("accessToken") : nullptr;
    if (!token || !token->is_string()) return fail("Serwer nie odeslal tokenu.");
    const JsonValue* expires_in = value->is_object() ? value->find("expiresIn") : nullptr;
    // Kept no longer than ten years: a larger lifetime would overflow the clock's range.
    const std::int64_t keep = std::min<std::int64_t>(token_keep_seconds(expires_in), 10LL * 365 * 86400);
    {
        CloudStateLock lock;
        if (!lock.broken()) {
            lock.state().token = token->as_string();
            lock.state().token_expires_at = platform.clock->now() + std::chrono::seconds(keep);
        }
    }
    return token->as_string();
}

}  // namespace orlenta
