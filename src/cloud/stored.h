#pragma once
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

// The paired device as the service describes it.
struct Identity {
    std::string connectorId;
    std::string organizationId;
    std::string organizationName;
    std::string locationId;    // empty: null
    std::string locationName;  // empty: null
    std::string name;
    std::string kind;
    std::vector<std::string> scopes;
};

// The connector state kept in connector.json.
struct Stored {
    std::optional<std::string> api_url;
    std::optional<std::string> connector_id;
    std::optional<std::string> public_key;
    std::optional<Identity> identity;
    std::optional<std::string> update_channel;
};

Result<Identity> identity_from_value(const JsonValue& v);
Result<Stored> stored_from_text(std::string_view text);
// The address with its scheme (what comes before "://") in lower case, as the readers of the
// address compare it; the rest as it is.
std::string with_lower_case_scheme(std::string_view url);

// The folder of the program's settings files, created when missing.
Result<std::filesystem::path> config_dir(AppHandle& app);
// A file of that folder.
Result<std::filesystem::path> config_file(AppHandle& app, std::string_view name);

// The stored connector state; a missing, unreadable or invalid file gives every field empty.
Stored load_stored(AppHandle& app);

// The identity in its JSON form: the eight keys in order, null for an empty location.
nlohmann::ordered_json identity_to_json(const Identity& identity);
std::string serialize_identity(const Identity& identity);

// The text of connector.json: indented by two spaces, no line end after the closing brace.
std::string stored_to_text(const Stored& stored);

// Writes connector.json whole (a temporary file renamed into place).
Status save_stored(AppHandle& app, const Stored& stored);

// Loads connector.json, lets `change` edit it and saves it, all under the one lock that every
// writer of the file holds, so that two writers never undo each other's change.
Status change_stored(AppHandle& app, const std::function<void(Stored&)>& change);
// The same, but `change` may answer false to leave the file as it is; gives whether it was saved.
Result<bool> change_stored_if(AppHandle& app, const std::function<bool(Stored&)>& change);

}  // namespace orlenta
