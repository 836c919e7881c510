#include <array>
#include <vector>

#include "extract/mappers.h"
#include "extract/value_rules.h"

namespace orlenta {

namespace {

enum class Rule { Text, Flag };

struct LookupField {
    std::string_view key;
    std::size_t column;
    Rule rule;
};

struct Lookup {
    std::string_view type;
    std::string_view sql;
    bool integer_key;  // column 0 is an integer id, written as its decimal text
    std::vector<LookupField> fields;
};

// Read in this order; the fields of each in the order their columns are read.
const std::array<Lookup, 7> LOOKUPS = {{
    {"species", "SELECT GATUNEK_ID, OPIS, IS_BIG FROM GATUNKI", false,
     {{"label", 1, Rule::Text}, {"is_big", 2, Rule::Flag}}},
    {"breed", "SELECT RASA_ID, GATUNEK_ID, OPIS FROM RASY", false,
     {{"species_ref", 1, Rule::Text}, {"label", 2, Rule::Text}}},
    {"color", "SELECT MASC, GATUNEK FROM MASCI", false,
     {{"label", 0, Rule::Text}, {"species_ref", 1, Rule::Text}}},
    {"vat_code", "SELECT VAT_CODE, CAST(VAT_VALUE AS VARCHAR(30)) FROM VATCODE", false,
     {{"label", 0, Rule::Text}, {"rate_pct", 1, Rule::Text}}},
    {"visit_type", "SELECT WIZ_TYPE, WIZ_NAME FROM WIZTYPE", true, {{"label", 1, Rule::Text}}},
    {"price_group", "SELECT GROUP_ID, GRP_DESC, VAT_CODE FROM CENNIKGR", false,
     {{"label", 1, Rule::Text}, {"vat_ref", 2, Rule::Text}}},
    {"doctor", "SELECT DOCTOR_ID, FIRST_NAME, NAZWA, TITLE, ACTIVE, IS_DOCTOR, EMAIL, PHONE FROM DOCTORS", true,
     {{"first_name", 1, Rule::Text},
      {"last_name", 2, Rule::Text},
      {"title", 3, Rule::Text},
      {"active", 4, Rule::Flag},
      {"is_doctor", 5, Rule::Flag},
      {"email", 6, Rule::Text},
      {"phone", 7, Rule::Text}}},
}};

// The outer keys keep their fixed order; `data` comes out in byte order of its keys.
Status write_lookup_line(OutputFile& out, std::string_view type, const std::string& source_id,
                         const nlohmann::json& data) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["entity"] = "lookup";
    line["lookup_type"] = type;
    line["source_id"] = source_id;
    line["data"] = nlohmann::ordered_json(data);
    return write_json_line(out, line);
}

}  // namespace

Result<std::uint64_t> extract_lookups(DbConnection& conn, OutputFile& out) {
    std::uint64_t lines = 0;
    for (const Lookup& lookup : LOOKUPS) {
        // The cursor ends with this scope, before the next table's query runs.
        auto cursor = conn.query(lookup.sql);
        if (!cursor) return fail(cursor.error().text());
        for (;;) {
            auto fetched = cursor->next();
            if (!fetched) return fail(fetched.error().text());
            if (!*fetched) break;
            const DbRow& row = **fetched;

            RowReader r(row);
            // A text key is kept exactly as stored, padding included, so it matches what refers to it.
            std::string source_id = lookup.integer_key ? std::to_string(r.i32(0)) : r.text(0);
            if (r.failed()) return fail(r.error());

            nlohmann::json data = nlohmann::json::object();
            for (const LookupField& f : lookup.fields) {
                auto value = r.opt_text(f.column);
                if (r.failed()) return fail(r.error());
                data[std::string(f.key)] = f.rule == Rule::Flag ? json_opt(parse_flag(value)) : json_opt(trim_opt(value));
            }

            if (auto st = write_lookup_line(out, lookup.type, source_id, data); !st) return fail(st.error());
            ++lines;
        }
    }
    return lines;
}

}  // namespace orlenta
