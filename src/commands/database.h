#pragma once
// The page commands that look for the clinic database and check a connection to it.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/records.h"
#include "host/invocation.h"
#include "util/result.h"

namespace orlenta {

// The password of Firebird's factory account that autodetect tries: the setting
// ORLENTA_FIREBIRD_FACTORY_PASSWORD, by default the factory value.
std::string factory_password();

// The argument `conn` of a page command, or the shell's argument error.
Result<ConnConfig> conn_config_arg(const Invocation& inv);

// tessavo_detected: is the clinic database on this computer?
nlohmann::ordered_json installation_check();

// test_connection: "Polaczono. Zestaw znakow bazy: …" or the failure text.
Result<std::string> test_connection(const ConnConfig& conn);

// count_entities: the four record counts, or the failure text.
Result<nlohmann::ordered_json> count_entities(const ConnConfig& conn);

struct AutodetectResult {
    std::optional<std::string> fbclient;
    std::string db_path;
    std::string output_dir;
    bool connected = false;
    std::optional<std::string> charset;
    std::string message;
    std::vector<std::string> tried;

    nlohmann::ordered_json to_json() const;
};

// Where the server of every attempt is and how autodetect logs in.
struct AttemptSettings {
    std::string host = "localhost";
    std::uint16_t port = 3050;
    std::string user = "SYSDBA";
    std::string pass;
};

// The client-library candidates in the order they are tried, before filtering.
std::vector<std::string> client_candidates();

// Keeps the first of equal candidates and, but for the bare name, those that name a file.
std::vector<std::string> usable_candidates(const std::vector<std::string>& candidates);

// True when a connection failure text says that the library could not be loaded.
bool is_load_failure(const std::string& text);

// autodetect: finds the database and a client library that opens it. Never fails.
AutodetectResult detect_database();
AutodetectResult detect_database_with(const AttemptSettings& settings, const std::vector<std::string>& candidates);

}  // namespace orlenta
