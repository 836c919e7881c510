#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace orlenta
