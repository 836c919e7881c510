#pragma once
// The one way the connector talks to the cloud service: the API base address, JSON requests over
// the HTTP client, and the Polish texts of every failure.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/stored.h"
#include "host/app_handle.h"
#include "http/http_client.h"
#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

// The built-in production address (a build setting, ORLENTA_API_BASE_URL).
std::string default_api_base_url();

// A new client with the connector's time limit per request (CloudPlatform::request_timeout), or
// "Nie moge otworzyc klienta HTTP: {}".
Result<HttpClient> api_client();

// The stored address (also an empty one) or the built-in one, without trailing "/".
std::string api_base_url(const Stored& stored);
std::string stored_api_base_url(AppHandle& app);

// POSTs the value (compact; keys of objects in byte order, as nlohmann::json keeps them) with an
// optional bearer token; gives the reply's JSON (null for an empty body) or the failure's text.
// `refusal_code`, when given, gets the error code of a refused reply.
Result<JsonValue> post_json(HttpClient& client, const std::string& url, const std::optional<std::string>& token,
                            const nlohmann::json& body, std::optional<std::string>* refusal_code = nullptr);
// The same for a body already written as JSON text.
Result<JsonValue> post_json_text(HttpClient& client, const std::string& url, const std::optional<std::string>& token,
                                 std::string_view body, std::optional<std::string>* refusal_code = nullptr);

// The `code` text of an error body, if there is one.
std::optional<std::string> error_code(std::string_view body);

// The Polish text for a refused request.
std::string server_error_message(long status, std::string_view body);

}  // namespace orlenta
