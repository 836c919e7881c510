#pragma once
// Whether this computer belongs to a clinic and reaches the service: the answer of the status,
// server-address and unpairing commands, which also moves the tray.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "cloud/stored.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

struct CloudStatus {
    std::string api_url;
    bool paired = false;
    std::optional<Identity> identity;
    std::string key_storage;
    bool online = false;
    std::string message;
};

inline constexpr std::string_view NOT_PAIRED_TEXT = "Urzadzenie nie jest sparowane z zadna lecznica.";
inline constexpr std::string_view BAD_ADDRESS_TEXT = "Adres musi zaczynac sie od https://";
inline constexpr std::string_view PLAIN_HTTP_ADDRESS_TEXT =
    "Adres http:// moze prowadzic tylko do tego komputera (127.0.0.1, localhost lub [::1], bez kropki na koncu "
    "nazwy). Do innego serwera uzyj https://";
inline constexpr std::size_t API_URL_MAX_BYTES = 2048;
inline constexpr std::string_view LONG_ADDRESS_TEXT = "Adres serwera jest za dlugi (najwyzej 2048 znakow).";
inline constexpr std::string_view INVALID_ADDRESS_TEXT =
    "Adres serwera jest niepoprawny: bez spacji i znakow sterujacych, z nazwa serwera po https://.";

// What a status answers: the status query itself, or a command that changed something first (the
// server address saved, the pairing forgotten), whose work is done whatever the key.
enum class StatusAfter { Query, Change };

// Reads the saved state and, when paired, checks the device with the service. Fails only when
// the device key cannot be loaded for a query while not paired; after a change, that is said in
// the message instead, so that what was done is not answered as a failure.
Result<CloudStatus> read_cloud_status(AppHandle& app, StatusAfter after = StatusAfter::Query);

// The address as it would be saved: white space around it and trailing "/" removed, the scheme in
// lower case (its letters may be typed in either). Refuses anything but https, and plain http to
// another computer, which would carry the device's
// assertions and the clinic's data in clear; and an address no request could go to as it reads
// (blanks or control characters in it, no host) or longer than API_URL_MAX_BYTES.
Result<std::string> clean_api_url(std::string_view url);

// Saves a new server address and drops the cached token, which the old server issued.
Status set_api_url(AppHandle& app, std::string_view url);

// Tells the service to drop this device, as far as it can be reached, forgets the pairing here in
// any case, and tells the pages.
void unpair_device(AppHandle& app);

nlohmann::ordered_json serialize_cloud_status(const CloudStatus& status);

}  // namespace orlenta
