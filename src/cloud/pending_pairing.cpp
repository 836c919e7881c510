#include "cloud/pending_pairing.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "cloud/stored.h"
#include "cloud/token.h"
#include "util/civil_time.h"
#include "util/file_io.h"
#include "util/json_read.h"

namespace orlenta {

namespace {

// Keeps the file and CLOUD_STATE in step: every change of the pairing in progress takes it, and
// CLOUD_STATE only inside it, for a moment.
std::mutex& pending_lock() {
    static std::mutex m;
    return m;
}

// Far above what a pairing takes; a larger file is none of this program's.
constexpr std::size_t PENDING_FILE_LIMIT = 64 * 1024;

Result<std::int64_t> whole_number(const JsonValue& v) {
    if (v.kind() == JsonValue::Kind::Int) return v.as_int();
    if (v.kind() == JsonValue::Kind::UInt &&
        v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.as_uint());
    return fail(jr::invalid_type(v, "i64"));
}

Result<PendingPairing> pending_from_text(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(jr::invalid_type(*doc, "struct PendingPairing"));
    using jr::field;
    static const std::vector<jr::Field<PendingPairing>> fields = {
        field("pairing_id", &PendingPairing::pairing_id, jr::text),
        field("poll_secret", &PendingPairing::poll_secret, jr::text),
        field("public_key", &PendingPairing::public_key, jr::text),
        field("expires_at", &PendingPairing::expires_at, jr::text),
        field("requested_at", &PendingPairing::requested_at, whole_number),
    };
    return jr::record<PendingPairing>(*doc, "PendingPairing", fields);
}

// Removes what stands at the name, a link as the link itself; never a folder.
void remove_file(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

}  // namespace

std::string pending_pairing_to_text(const PendingPairing& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["pairing_id"] = p.pairing_id;
    j["poll_secret"] = p.poll_secret;
    j["public_key"] = p.public_key;
    j["expires_at"] = p.expires_at;
    j["requested_at"] = p.requested_at;
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status keep_pending_pairing(AppHandle& app, const PendingPairing& pending) {
    std::lock_guard lock(pending_lock());
    auto path = config_file(app, PENDING_PAIRING_FILE);
    if (!path) return fail(path.error());
    // The poll secret lives here as the device key does in device.key: in a file of this user
    // alone, in the settings folder that is this user's alone.
    if (auto w = write_file_whole(*path, pending_pairing_to_text(pending), 0600); !w)
        return fail("Nie moge zapisac parowania w " + path->string() + ": " + w.error());
    CloudStateLock state;
    if (state.broken()) {
        // Nothing is kept in progress then, here or on file.
        remove_file(*path);
        return {};
    }
    state.state().pending = pending;
    return {};
}

bool drop_pending_pairing(AppHandle& app, const PendingPairing* only) {
    std::lock_guard lock(pending_lock());
    bool dropped = false;
    {
        CloudStateLock state;
        if (!state.broken()) {
            auto& current = state.state().pending;
            if (only && current != *only) return false;
            dropped = current.has_value();
            current.reset();
        }
    }
    if (auto path = config_file(app, PENDING_PAIRING_FILE)) remove_file(*path);
    return dropped;
}

std::optional<PendingPairing> current_pending_pairing() {
    CloudStateLock state;
    if (state.broken()) return std::nullopt;
    return state.state().pending;
}

bool is_current_pending_pairing(const PendingPairing& pending) { return current_pending_pairing() == pending; }

Result<std::optional<PendingPairing>> read_pending_pairing_file(AppHandle& app) {
    using std::filesystem::file_type;
    auto path = config_file(app, PENDING_PAIRING_FILE);
    if (!path) return fail(path.error());
    auto refuse = [&](const std::string& why) { return fail("Pomijam plik " + path->string() + ": " + why); };
    std::error_code ec;
    const file_type type = std::filesystem::symlink_status(*path, ec).type();
    if (type == file_type::not_found) return std::optional<PendingPairing>{};
    if (type == file_type::symlink) return refuse("it is a link, which is not followed");
    if (!ec && type != file_type::regular) return refuse("not a regular file");
    auto text = read_file_bounded(*path, PENDING_FILE_LIMIT, true);
    if (!text) return refuse(text.error());
    auto pending = pending_from_text(*text);
    if (!pending) return refuse("the file holds no pairing in progress: " + pending.error());
    return std::optional<PendingPairing>(std::move(*pending));
}

Result<std::optional<PendingPairing>> restore_pending_pairing(AppHandle& app) {
    std::lock_guard lock(pending_lock());
    auto found = read_pending_pairing_file(app);
    if (!found || !*found) return found;
    CloudStateLock state;
    // One asked for since the start is the file's now, and the page asks about it.
    if (state.broken() || state.state().pending) return std::optional<PendingPairing>{};
    state.state().pending = **found;
    return found;
}

bool pending_pairing_expired(const PendingPairing& pending, std::int64_t now) {
    if (auto expires = rfc3339_unix_seconds(pending.expires_at)) return now >= *expires;
    return now >= pending.requested_at + PENDING_PAIRING_UNKNOWN_EXPIRY_LIFE.count();
}

std::int64_t service_now() {
    std::int64_t offset = 0;
    {
        CloudStateLock state;
        if (!state.broken()) offset = state.state().clock_offset_secs;
    }
    return unix_now() + offset;
}

}  // namespace orlenta
