#pragma once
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

// Reads a FiscalConfig: an object (every key optional, unknown keys ignored) or an array of up
// to eight values in field order.
Result<FiscalConfig> read_fiscal_config(const JsonValue& v);

nlohmann::ordered_json fiscal_config_json(const FiscalConfig& c);

}  // namespace orlenta
