/*
 * Turns the JSON of an export request into typed records. Each reader hands jr::record a table
 * that ties a JSON key to a member and a value reader, and read_extract_config nests the
 * connection and entity readers as fields of its own table. The tables are static, so they are
 * built on the first call and reused.
 */
#include "commands/records.h"

#include "util/json_read.h"

namespace orlenta {

// Linear search by key; a key outside ENTITY_KEYS answers false, just like an entity that is
// switched off.
bool Entities::get(std::string_view key) const {
    for (std::size_t i = 0; i < ENTITY_COUNT; ++i)
        if (ENTITY_KEYS[i] == key) return flags[i];
    return false;
}

Result<ConnConfig> read_conn_config(const JsonValue& v) {
    using jr::field;
    static const std::vector<jr::Field<ConnConfig>> fields = {
        field("fbclient_path", &ConnConfig::fbclient_path, jr::path_text),
        field("host", &ConnConfig::host, jr::text),
        field("port", &ConnConfig::port, jr::u16),
        field("db_path", &ConnConfig::db_path, jr::path_text),
        field("user", &ConnConfig::user, jr::text),
        field("pass", &ConnConfig::pass, jr::text),
    };
    return jr::record<ConnConfig>(v, "ConnConfig", fields);
}

Result<Entities> read_entities(const JsonValue& v) {
    // The table is generated from ENTITY_KEYS, so position i in the keys is also position i in
    // flags; reordering the keys moves both together.
    static const std::vector<jr::Field<Entities>> fields = [] {
        std::vector<jr::Field<Entities>> f;
        for (std::size_t i = 0; i < ENTITY_COUNT; ++i) {
            f.push_back({ENTITY_KEYS[i],
                         [i](const JsonValue& val, Entities& out) -> std::optional<std::string> {
                             auto b = jr::boolean(val);
                             if (!b) return b.error();
                             out.flags[i] = *b;
                             return std::nullopt;
                         },
                         i < 5});
        }
        return f;
    }();
    return jr::record<Entities>(v, "Entities", fields, 5);
}

static Result<std::optional<std::map<std::string, std::string>>> read_high_water(const JsonValue& v) {
    // Null is a success without a map, which differs from the failure returned for a value that
    // text_map rejects.
    if (v.is_null()) return std::optional<std::map<std::string, std::string>>{};
    auto m = jr::text_map(v);
    if (!m) return fail(m.error());
    return std::optional<std::map<std::string, std::string>>(std::move(*m));
}

Result<ExtractConfig> read_extract_config(const JsonValue& v) {
    using jr::field;
    static const std::vector<jr::Field<ExtractConfig>> fields = {
        field("conn", &ExtractConfig::conn, read_conn_config),
        field("output_dir", &ExtractConfig::output_dir, jr::path_text),
        field("mode", &ExtractConfig::mode, jr::text),
        field("entities", &ExtractConfig::entities, read_entities),
        field("include_photos", &ExtractConfig::include_photos, jr::boolean),
        field("include_attachments", &ExtractConfig::include_attachments, jr::boolean, false),
        field("high_water", &ExtractConfig::high_water, read_high_water, false),
    };
    return jr::record<ExtractConfig>(v, "ExtractConfig", fields);
}

}  // namespace orlenta
