/*
 * Converts the printer settings between JSON and FiscalConfig: one table of named fields drives
 * the reading, and the writer uses the same names, so what it writes can be read back by key.
 */
#include "fiscal/fiscal_config.h"

#include "util/json_read.h"

namespace orlenta {

FiscalConfig default_fiscal_config() { return FiscalConfig{}; }

Result<FiscalConfig> read_fiscal_config(const JsonValue& v) {
    using jr::field;
    // Built once, on the first call. The order is part of the format, since the array form is
    // matched by position: the fifth value is tcp_port.
    static const std::vector<jr::Field<FiscalConfig>> fields = {
        field("model", &FiscalConfig::model, jr::text, false),
        field("connection", &FiscalConfig::connection, jr::text, false),
        field("port", &FiscalConfig::port, jr::text, false),
        field("host", &FiscalConfig::host, jr::text, false),
        field("tcp_port", &FiscalConfig::tcp_port, jr::u16, false),
        field("baud", &FiscalConfig::baud, jr::u32, false),
        field("cashier", &FiscalConfig::cashier, jr::text, false),
        field("print_buyer", &FiscalConfig::print_buyer, jr::boolean, false),
    };
    return jr::record<FiscalConfig>(v, "FiscalConfig", fields, 0);
}

// An ordered object keeps the keys in the order written here.
nlohmann::ordered_json fiscal_config_json(const FiscalConfig& c) {
    return nlohmann::ordered_json{{"model", c.model},     {"connection", c.connection}, {"port", c.port},
                                  {"host", c.host},       {"tcp_port", c.tcp_port},     {"baud", c.baud},
                                  {"cashier", c.cashier}, {"print_buyer", c.print_buyer}};
}

}  // namespace orlenta
