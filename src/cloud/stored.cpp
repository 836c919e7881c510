#include "cloud/stored.h"

#include <fstream>
#include <sstream>

#include "util/json_read.h"

namespace orlenta {

// Empty texts count as absent, as null does.
static Result<std::optional<std::string>> optional_nonempty_text(const JsonValue& v) {
    auto t = jr::optional_text(v);
    if (t && *t && (*t)->empty()) return std::optional<std::string>{};
    return t;
}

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
        field("api_url", &Stored::api_url, optional_nonempty_text, false),
        field("connector_id", &Stored::connector_id, optional_nonempty_text, false),
        field("public_key", &Stored::public_key, optional_nonempty_text, false),
        field("identity", &Stored::identity, optional_identity, false),
        field("update_channel", &Stored::update_channel, optional_nonempty_text, false),
    };
    return jr::record<Stored>(*doc, "Stored", fields);
}

Result<std::filesystem::path> config_dir(AppHandle& app) {
    auto dir = app.app_config_dir();
    if (!dir) return fail("Nie znam katalogu konfiguracji: " + dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail("Nie moge utworzyc katalogu konfiguracji: " + ec.message());
    return *dir;
}

Stored load_stored(AppHandle& app) {
    auto dir = config_dir(app);
    if (!dir) return {};
    std::ifstream in(*dir / "connector.json", std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return {};
    auto stored = stored_from_text(ss.str());
    return stored ? std::move(*stored) : Stored{};
}

}  // namespace orlenta
