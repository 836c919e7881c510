/*
 * Finds the clinic database, tests a connection to it, counts its main records and picks a client
 * library that can open it. The database path comes from find_last_data_file, or else from the
 * default location, and both the presence check and autodetect use it. Autodetect builds an
 * ordered list of libraries, drops repeats and missing files, then tries the rest until one
 * connects or fails for a reason other than loading. Connection and query errors become message
 * text for the page.
 */
#include "commands/database.h"

#include <cstdlib>
#include <system_error>

#include "commands/settings_file.h"
#include "extract/fbclient.h"
#include "util/platform_dirs.h"
#include "util/text.h"

namespace orlenta {

std::string factory_password() {
    // Only an unset variable gives the default; one that is set but empty gives an empty password.
    const char* v = std::getenv("ORLENTA_FIREBIRD_FACTORY_PASSWORD");
    return v ? std::string(v) : std::string("plumbcart");
}

Result<ConnConfig> conn_config_arg(const Invocation& inv) { return read_arg(inv, "conn", read_conn_config); }

// Does not check that the file exists; from_config only tells which of the two sources gave the
// path.
static std::string database_path(bool& from_config) {
    auto found = find_last_data_file();
    from_config = found.has_value();
    return found ? *found : default_clinic_database().string();
}

nlohmann::ordered_json installation_check() {
    bool from_config = false;
    const std::string path = database_path(from_config);
    std::error_code ec;
    // The error_code form reports a path that cannot be examined as not present instead of
    // throwing.
    const bool present = std::filesystem::is_regular_file(path, ec);
    // from_config can be true while present is false: a path was found but no regular file is
    // there. db_path is null in that case.
    return nlohmann::ordered_json{{"present", present},
                                  {"db_path", present ? nlohmann::ordered_json(path) : nlohmann::ordered_json(nullptr)},
                                  {"from_config", from_config},
                                  {"supported", true}};
}

Result<std::string> test_connection(const ConnConfig& conn) {
    auto c = open_connection(conn);
    if (!c) return fail("Polaczenie nieudane: " + c.error().text());
    auto charset = read_db_charset(*c);
    // Closed before the charset result is looked at, so the failure path closes the connection
    // too.
    c->close();
    if (!charset) return fail("Zapytanie nieudane: " + charset.error().text());
    // A query that succeeds without a value shows "?", which is not a failure.
    const std::string shown = *charset ? std::string(trim_unicode(**charset)) : std::string("?");
    return "Polaczono. Zestaw znakow bazy: " + shown;
}

// All or nothing: the first query or row that fails ends the call with its text, and counts
// already read are not returned.
Result<nlohmann::ordered_json> count_entities(const ConnConfig& conn) {
    static const std::pair<const char*, const char*> COUNTS[] = {
        {"customers", "SELECT COUNT(*) FROM CUSTOMER"},
        {"animals", "SELECT COUNT(*) FROM ANIMALS"},
        {"visits", "SELECT COUNT(*) FROM WIZYTY"},
        {"price_items", "SELECT COUNT(*) FROM CENNIK"},
    };
    auto c = open_connection(conn);
    if (!c) return fail("Polaczenie nieudane: " + c.error().text());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, sql] : COUNTS) {
        std::int64_t count = 0;
        auto cur = c->query(sql);
        if (!cur) return fail(cur.error().text());
        bool first = true;
        // Reads the cursor to its end but keeps the first row's value; with no rows the count
        // stays 0.
        for (;;) {
            auto row = cur->next();
            if (!row) return fail(row.error().text());
            if (!*row) break;
            auto v = (*row)->i64(0);
            if (!v) return fail(v.error().text());
            if (first) count = *v;
            first = false;
        }
        out[key] = count;
    }
    return out;
}

nlohmann::ordered_json AutodetectResult::to_json() const {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    return nlohmann::ordered_json{{"fbclient", opt(fbclient)}, {"db_path", db_path},  {"output_dir", output_dir},
                                  {"connected", connected},    {"charset", opt(charset)}, {"message", message},
                                  {"tried", tried}};
}

static constexpr const char* CLIENT_FILES[] = {"libfbclient.so.2", "libfbclient.so"};
// Names no folder, so finding it is left to the system's loader, and usable_candidates cannot test
// it as a file.
static constexpr const char* BARE_CLIENT = "libfbclient.so.2";

// Order matters, because autodetect stops at the first library that loads. With the program's
// folder known there are 11 entries (4 beside or below it, 6 system paths, the bare name),
// otherwise 7.
std::vector<std::string> client_candidates() {
    std::vector<std::string> out;
    // The program's own copies first. The current working folder is not searched: a library
    // placed in whatever folder the program was started from would be loaded and run.
    if (auto exe = current_executable(); exe && exe->has_parent_path()) {
        const auto dir = exe->parent_path();
        for (const char* f : CLIENT_FILES) out.push_back(utf8_lossy((dir / f).string()));
        for (const char* f : CLIENT_FILES) out.push_back(utf8_lossy((dir / "fbclient" / f).string()));
    }
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/libfbclient.so.2", "/usr/lib/aarch64-linux-gnu/libfbclient.so.2",
                          "/usr/lib64/libfbclient.so.2", "/usr/lib/libfbclient.so.2", "/opt/firebird/lib/libfbclient.so.2",
                          "/opt/firebird/lib/libfbclient.so"})
        out.emplace_back(p);
    out.emplace_back(BARE_CLIENT);
    return out;
}

// Candidates are compared as text, so two different paths to one library both stay.
std::vector<std::string> usable_candidates(const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        bool seen = false;
        for (const auto& o : out) seen = seen || o == c;
        if (seen) continue;
        std::error_code ec;
        if (c != BARE_CLIENT && !std::filesystem::is_regular_file(c, ec)) continue;
        out.push_back(c);
    }
    return out;
}

// Decides whether autodetect goes on to the next library (true) or stops and reports the failure
// (false). The text is lowercased first, so the markers must be written in lower case: "Cannot
// load" matches "cannot load".
bool is_load_failure(const std::string& text) {
    const std::string lower = ascii_lower(text);
    for (const char* marker : {"loadlibrary", "cannot load", "nie mo", "not found", "nie znaleziono", "load"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

// Ends in one of three ways: connected; a library that loaded but could not connect, with fbclient
// set and connected false; or no library loaded, with fbclient empty and the last load error in
// the message. The database path and output folder are filled in before the first attempt, so each
// outcome carries them.
AutodetectResult detect_database_with(const AttemptSettings& settings, const std::vector<std::string>& candidates) {
    AutodetectResult r;
    bool from_config = false;
    r.db_path = database_path(from_config);
    if (auto profile = user_profile_dir()) r.output_dir = utf8_lossy((*profile / "Desktop" / "migracja-tessavo").string());
    else r.output_dir = fallback_output_dir().string();

    std::string last_error;
    for (const auto& candidate : usable_candidates(candidates)) {
        r.tried.push_back(candidate);
        ConnConfig cfg{candidate, settings.host, settings.port, r.db_path, settings.user, settings.pass};
        auto c = open_connection(cfg);
        if (c) {
            auto charset = read_db_charset(*c);
            // A charset that cannot be read does not undo the success; the field stays empty and
            // the message shows "?".
            if (charset && *charset) r.charset = std::string(trim_unicode(**charset));
            c->close();
            r.fbclient = candidate;
            r.connected = true;
            r.message = "Połączono automatycznie. Baza: " + r.db_path + ". Zestaw znaków: " + r.charset.value_or("?") + ".";
            return r;
        }
        const std::string text = c.error().text();
        if (is_load_failure(text)) {
            last_error = text;
            continue;
        }
        // This failure was not about loading, so the remaining candidates are not tried.
        r.fbclient = candidate;
        r.message = "Znaleziono bibliotekę, ale połączenie nieudane: " + text;
        return r;
    }
    r.message = "Nie znaleziono działającej biblioteki fbclient (64-bit). Ostatni błąd: " + last_error;
    return r;
}

AutodetectResult detect_database() {
    // Host, port and user keep the struct's defaults; only the password is set.
    AttemptSettings s;
    s.pass = factory_password();
    return detect_database_with(s, client_candidates());
}

}  // namespace orlenta
