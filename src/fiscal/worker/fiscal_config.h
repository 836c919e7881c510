#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

struct FiscalConfig {
    std::string model = "none";
    std::string connection = "usb";
    std::string port;
    std::string host;
    std::uint16_t tcp_port = 0;
    std::uint32_t baud = 9600;
    std::string cashier;
    bool print_buyer = false;
};

FiscalConfig default_fiscal_config();

// Ports of other services, never taken for a printer's TCP port nor probed by the scan.
inline constexpr std::array<std::uint16_t, 36> REFUSED_TCP_PORTS{
    20,  21,  22,  23,  25,  53,  67,  68,   69,   80,   110,  111,  123,  135,  137,  138,  139,  143,
    161, 162, 389, 443, 445, 515, 631, 1433, 3050, 3306, 3389, 5432, 5900, 8080, 8443, 9100, 9101, 9102};

// Reads a FiscalConfig: an object (every key optional, unknown keys ignored) or an array of up
// to eight values in field order.
Result<FiscalConfig> read_fiscal_config(const JsonValue& v);

nlohmann::ordered_json fiscal_config_json(const FiscalConfig& c);

// The text of fiscal.json: indented by two spaces, no line end after the closing brace.
std::string fiscal_config_text(const FiscalConfig& c);

// The settings as read from a whole file text, before normalising; a byte-order mark, text
// after the value and anything the record reader refuses make it unreadable.
Result<FiscalConfig> fiscal_config_from_text(std::string_view text);

// fiscal.json in the configuration folder, which is created when missing.
Result<std::filesystem::path> fiscal_config_path(AppHandle& app);

// The saved settings; a missing or unreadable file gives the defaults, an unknown model reads as
// "none" and an unknown connection as "usb". Never fails.
FiscalConfig load_fiscal_config(AppHandle& app);

// Whether these settings may be saved: nothing, or the one message for the user.
Status validate_fiscal_config(const FiscalConfig& c);

// Validates, writes fiscal.json whole with the host trimmed and sends "fiscal:changed".
Status save_fiscal_config(AppHandle& app, const FiscalConfig& c);

// Loads the saved settings, lets `change` edit them and saves the result (as
// save_fiscal_config), under the lock every writer of the file holds, so that a writer never
// undoes a change another one made in between. `change` answers false to leave the file as it is.
Status change_fiscal_config(AppHandle& app, const std::function<bool(FiscalConfig&)>& change);

}  // namespace orlenta
