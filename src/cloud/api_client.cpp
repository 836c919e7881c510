/*
 * Sends JSON to the cloud service by POST and turns each outcome into either a parsed value or a
 * text to show a person. A request body given as a JSON value is first written out as text, then
 * takes the same path as one that was text already. Refused replies are read twice, once for the
 * machine-readable code and once for the message. The functions keep no state between calls; the
 * caller owns the client and passes it in.
 */
#include "cloud/api_client.h"

#include <array>
#include <utility>

#include "build_settings/api_base_url.h"
#include "cloud/cloud_platform.h"
#include "util/text.h"

#ifndef ORLENTA_API_BASE_URL
#error "ORLENTA_API_BASE_URL must be set by the build"
#endif

namespace orlenta {

std::string default_api_base_url() { return ORLENTA_API_BASE_URL; }

Result<HttpClient> api_client() { return http_client(cloud_platform().request_timeout); }

std::string api_base_url(const Stored& stored) {
    // Presence decides, not content: a stored empty address is kept and does not fall back to the
    // built-in one. The trailing slashes go because callers append paths that begin with one;
    // "host/api//" becomes "host/api".
    std::string url = stored.api_url ? *stored.api_url : default_api_base_url();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string stored_api_base_url(AppHandle& app) { return api_base_url(load_stored(app)); }

Result<JsonValue> post_json(HttpClient& client, const std::string& url, const std::optional<std::string>& token,
                            const nlohmann::json& body, std::optional<std::string>* refusal_code) {
    // With the replace handler, invalid UTF-8 in a string goes out as the replacement character;
    // the default handler would throw here.
    return post_json_text(client, url, token, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                          refusal_code);
}

Result<JsonValue> post_json_text(HttpClient& client, const std::string& url, const std::optional<std::string>& token,
                                 std::string_view body, std::optional<std::string>* refusal_code) {
    std::vector<HttpHeader> headers{{"Content-Type", "application/json"}};
    if (token) headers.push_back({"Authorization", "Bearer " + *token});
    auto reply = client.send("POST", url, headers, body);
    // No reply came, so there is no code to read and refusal_code keeps what the caller had in it.
    if (!reply) return fail("Brak polaczenia z " + url + ": " + reply.error());
    // A redirect that reaches this point, such as 302, counts as a refusal too.
    if (reply->status < 200 || reply->status > 299) {
        if (refusal_code) *refusal_code = error_code(reply->body);
        return fail(server_error_message(reply->status, reply->body));
    }
    // An empty body is not valid JSON, so a success without content, such as 204, has to be
    // answered before the parsing.
    if (reply->body.empty()) return JsonValue{};
    auto value = reply_json(*reply);
    if (!value) return fail("Nieczytelna odpowiedz serwera: " + value.error());
    return std::move(*value);
}

// The pointer leads into v and is good only while v lives. A value that is no object, a missing
// key and a member that is not text all give nullptr.
static const JsonValue* text_member(const JsonValue& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const JsonValue* m = v.find(key);
    return m && m->is_string() ? m : nullptr;
}

std::optional<std::string> error_code(std::string_view body) {
    auto v = parse_json(body);
    if (!v) return std::nullopt;
    const JsonValue* code = text_member(*v, "code");
    if (!code) return std::nullopt;
    return code->as_string();
}

// The first match wins: a known code, then status 404, then the reply's own message, then its raw
// body.
std::string server_error_message(long status, std::string_view body) {
    static const std::array<std::pair<std::string_view, std::string_view>, 9> texts = {{
        {"CONNECTOR_REVOKED", "Urzadzenie zostalo wyrejestrowane w panelu."},
        {"CONNECTOR_SUSPENDED", "Urzadzenie jest zawieszone w panelu. Wznow je tam, zeby znowu dzialalo."},
        {"CONNECTOR_KEY_IN_USE", "To urzadzenie jest juz sparowane z lecznica."},
        {"CONNECTOR_PAIRING_USED", "Ten kod zostal juz uzyty."},
        {"CONNECTOR_PAIRING_INVALID", "Nie ma takiego kodu parowania."},
        {"CONNECTOR_PAIRING_EXPIRED", "Kod wygasl. Popros o nowy w panelu."},
        {"CONNECTOR_ASSERTION_INVALID", "Serwer nie przyjal podpisu urzadzenia."},
        {"FORBIDDEN", "To urzadzenie nie ma uprawnien do tej operacji."},
        {"NOT_FOUND", "Ten serwer nie obsluguje jeszcze parowania urzadzen. Sprawdz „Adres serwera…”."},
    }};
    auto parsed = parse_json(body);
    if (parsed) {
        if (const JsonValue* code = text_member(*parsed, "code"))
            for (const auto& [c, text] : texts)
                if (code->as_string() == c) return std::string(text);
    }
    // Reached by a 404 without a known code, even if it carries a message; one with NOT_FOUND has
    // already returned its text from the table.
    if (status == 404) return "Pod tym adresem nie ma naszego API. Sprawdz „Adres serwera…”.";
    std::string detail;
    if (parsed)
        if (const JsonValue* message = text_member(*parsed, "message")) detail = message->as_string();
    // The raw body stands in when there is no message text. A message that is present but empty
    // stays empty, so {"message":""} is not shown as raw JSON.
    if (detail.empty() && !(parsed && text_member(*parsed, "message"))) detail = utf8_lossy(body);
    // A page of HTML or a flood of text in a refusal is cut before it reaches a page.
    return "Serwer odpowiedzial " + std::to_string(status) + ": " + cut_text(detail);
}

}  // namespace orlenta
