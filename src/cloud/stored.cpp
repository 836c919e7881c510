/*
 * Keeps connector.json, which holds the pairing and the settings beside it, and converts an
 * identity between JSON and its struct. Reading goes from size-limited bytes through a parsed
 * document to a table that gives each field its own reader; writing builds ordered JSON and saves
 * it whole. Edits run load, change and save under one mutex, so two threads of this process cannot
 * undo each other's fields.
 */
#include "cloud/stored.h"

#include <mutex>

#include "util/file_io.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

// Empty texts count as absent, as null does.
static Result<std::optional<std::string>> optional_nonempty_text(const JsonValue& v) {
    auto t = jr::optional_text(v);
    if (t && *t && (*t)->empty()) return std::optional<std::string>{};
    return t;
}

std::string with_lower_case_scheme(std::string_view url) {
    std::string out(url);
    if (const auto colon = out.find("://"); colon != std::string::npos)
        out.replace(0, colon, ascii_lower(std::string_view(out).substr(0, colon)));
    return out;
}

// Written by hand or by an earlier version, the scheme may be in capitals; every reader compares
// it in lower case.
static Result<std::optional<std::string>> api_address(const JsonValue& v) {
    auto t = optional_nonempty_text(v);
    if (t && *t) **t = with_lower_case_scheme(**t);
    return t;
}

// Null becomes an empty string, the way Identity holds an absent location; identity_to_json turns
// it back into null.
static Result<std::string> nullable_text(const JsonValue& v) {
    auto t = jr::optional_text(v);
    if (!t) return fail(t.error());
    return t->value_or("");
}

Result<Identity> identity_from_value(const JsonValue& v) {
    using jr::field;
    static const std::vector<jr::Field<Identity>> fields = {
        field("connectorId", &Identity::connectorId, jr::text),
        field("organizationId", &Identity::organizationId, jr::text),
        field("organizationName", &Identity::organizationName, jr::text),
        field("locationId", &Identity::locationId, nullable_text, false),
        field("locationName", &Identity::locationName, nullable_text, false),
        field("name", &Identity::name, jr::text),
        field("kind", &Identity::kind, jr::text),
        field("scopes", &Identity::scopes, jr::text_list),
    };
    return jr::record<Identity>(v, "Identity", fields);
}

// Null means no identity; a malformed one is an error, not an absence.
static Result<std::optional<Identity>> optional_identity(const JsonValue& v) {
    if (v.is_null()) return std::optional<Identity>{};
    auto id = identity_from_value(v);
    if (!id) return fail(id.error());
    return std::optional<Identity>(std::move(*id));
}

Result<Stored> stored_from_text(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(jr::invalid_type(*doc, "struct Stored"));
    using jr::field;
    static const std::vector<jr::Field<Stored>> fields = {
        field("api_url", &Stored::api_url, api_address, false),
        field("connector_id", &Stored::connector_id, optional_nonempty_text, false),
        field("public_key", &Stored::public_key, optional_nonempty_text, false),
        field("identity", &Stored::identity, optional_identity, false),
        field("update_channel", &Stored::update_channel, optional_nonempty_text, false),
    };
    return jr::record<Stored>(*doc, "Stored", fields);
}

// Creates the folder when it is absent, so even a plain read can bring it into being. One that
// already exists is no error for create_directories.
Result<std::filesystem::path> config_dir(AppHandle& app) {
    auto dir = app.app_config_dir();
    if (!dir) return fail("Nie znam katalogu konfiguracji: " + dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail("Nie moge utworzyc katalogu konfiguracji: " + ec.message());
    return *dir;
}

Result<std::filesystem::path> config_file(AppHandle& app, std::string_view name) {
    auto dir = config_dir(app);
    if (!dir) return fail(dir.error());
    return *dir / name;
}

// Far above any real state file; a larger one is refused as unreadable.
constexpr std::size_t CONNECTOR_FILE_LIMIT = 1 << 20;

static std::mutex& connector_file_lock() {
    static std::mutex m;
    return m;
}

// A missing, oversized or unparsable file gives the same empty Stored, so the caller sees an
// unpaired computer and cannot tell the reasons apart. Takes no lock, which lets change_stored_if
// call it with the mutex held.
Stored load_stored(AppHandle& app) {
    auto dir = config_dir(app);
    if (!dir) return {};
    auto bytes = read_file_bounded(*dir / "connector.json", CONNECTOR_FILE_LIMIT);
    if (!bytes) return {};
    auto stored = stored_from_text(*bytes);
    return stored ? std::move(*stored) : Stored{};
}

nlohmann::ordered_json identity_to_json(const Identity& id) {
    auto nullable = [](const std::string& s) { return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s); };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["connectorId"] = id.connectorId;
    j["organizationId"] = id.organizationId;
    j["organizationName"] = id.organizationName;
    j["locationId"] = nullable(id.locationId);
    j["locationName"] = nullable(id.locationName);
    j["name"] = id.name;
    j["kind"] = id.kind;
    j["scopes"] = id.scopes;
    return j;
}

std::string serialize_identity(const Identity& identity) {
    return identity_to_json(identity).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Every key is written, with null for an absent value, except update_channel, which is left out
// altogether.
std::string stored_to_text(const Stored& s) {
    // An empty text reads back as absent, so it is written as null.
    auto optional = [](const std::optional<std::string>& v) {
        return v && !v->empty() ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["api_url"] = optional(s.api_url);
    j["connector_id"] = optional(s.connector_id);
    j["public_key"] = optional(s.public_key);
    j["identity"] = s.identity ? identity_to_json(*s.identity) : nlohmann::ordered_json(nullptr);
    if (s.update_channel && !s.update_channel->empty()) j["update_channel"] = *s.update_channel;
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The caller holds connector_file_lock. That mutex is not recursive, so change_stored_if saves
// through here and not through save_stored, which would lock it a second time.
static Status save_unlocked(AppHandle& app, const Stored& stored) {
    auto dir = config_dir(app);
    if (!dir) return fail(dir.error());
    if (auto w = write_file_whole(*dir / "connector.json", stored_to_text(stored), 0600); !w)
        return fail("Nie moge zapisac konfiguracji: " + w.error());
    return {};
}

// Writes every field from `stored`; with a copy loaded earlier, changes saved since then are lost.
// To edit single fields, use change_stored.
Status save_stored(AppHandle& app, const Stored& stored) {
    std::lock_guard lock(connector_file_lock());
    return save_unlocked(app, stored);
}

// `change` runs with the mutex held, so it must not call save_stored or change_stored. It may take
// CloudStateLock, as save_pairing's does; code already holding that lock must therefore not call
// this, or the two could deadlock. When `change` gives false nothing is written, even if it
// altered its argument.
Result<bool> change_stored_if(AppHandle& app, const std::function<bool(Stored&)>& change) {
    std::lock_guard lock(connector_file_lock());
    Stored stored = load_stored(app);
    if (!change(stored)) return false;
    if (auto saved = save_unlocked(app, stored); !saved) return fail(saved.error());
    return true;
}

Status change_stored(AppHandle& app, const std::function<void(Stored&)>& change) {
    auto saved = change_stored_if(app, [&](Stored& s) {
        change(s);
        return true;
    });
    if (!saved) return fail(saved.error());
    return {};
}

}  // namespace orlenta
