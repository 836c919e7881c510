#pragma once
// The access token: a short-lived assertion signed with the device key, exchanged at the
// service's token endpoint, and cached in CLOUD_STATE until shortly before it expires.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "host/app_handle.h"
#include "http/http_client.h"
#include "util/result.h"

namespace orlenta {

// The system clock in whole seconds since 1970, 0 before it.
std::int64_t unix_now();

// The compact JWT (EdDSA) that the token endpoint takes.
std::string build_assertion(const std::string& connector_id, const DeviceKey& key, std::int64_t iat,
                            const std::array<unsigned char, 16>& jti);

// Signs one assertion and sends it; gives the reply or "Brak polaczenia z {}: {}".
Result<HttpReply> post_token_assertion(HttpClient& client, const std::string& token_url,
                                       const std::string& connector_id, const DeviceKey& key,
                                       std::int64_t clock_offset_secs);

// The service's time named in a clock-skew refusal, in Unix seconds.
std::optional<std::int64_t> server_time_from_error(std::string_view body);

// How long a token with this `expiresIn` is kept, in seconds.
std::int64_t token_keep_seconds(const JsonValue* expires_in);

// A valid bearer token for the paired device, or the failure's text.
Result<std::string> access_token(AppHandle& app, const Stored& stored);

}  // namespace orlenta
