#pragma once
// The export request records that the settings page sends.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "extract/conn_config.h"
#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

inline constexpr std::size_t ENTITY_COUNT = 22;

// The 22 entity keys in the declared order of Entities.
inline constexpr std::array<std::string_view, ENTITY_COUNT> ENTITY_KEYS = {
    "lookups",    "customers",     "animals",          "visits",       "price_items",     "treatments",
    "prescriptions", "exams",      "lab_results",      "treatment_cards", "vaccinations", "hospitalizations",
    "observations", "epicrises",   "invoices",         "payments",     "attachments",     "price_tiers",
    "stock",      "item_medical",  "customer_prices",  "item_dosing"};

// Which entity steps a run makes, by the position of the key in ENTITY_KEYS.
struct Entities {
    std::array<bool, ENTITY_COUNT> flags{};
    bool get(std::string_view key) const;
};

struct ExtractConfig {
    ConnConfig conn;
    std::string output_dir;
    std::string mode;
    Entities entities;
    bool include_photos = false;
    bool include_attachments = false;
    std::optional<std::map<std::string, std::string>> high_water;
};

Result<ConnConfig> read_conn_config(const JsonValue& v);
Result<Entities> read_entities(const JsonValue& v);
Result<ExtractConfig> read_extract_config(const JsonValue& v);

}  // namespace orlenta
