/*
 * Runs one release check, from the first status change to a verified installer held in memory.
 * check_for_update fetches the release description, read_release_description turns it into an
 * UpdateRelease, and release_is_newer decides whether download_installer runs. The result is
 * shared through PENDING_UPDATE, which is replaced only after the signature has passed.
 * UPDATE_LOCK covers the whole run: update_check_thread takes it itself, while other callers of
 * run_update_blocking must already hold it.
 */
#include "update/release_check.h"

#include "host/app_context.h"
#include "http/http_client.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/update_platform.h"
#include "update/update_record.h"
#include "util/http_status.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

// Release descriptions are a few hundred bytes.
constexpr std::size_t RELEASE_DESCRIPTION_LIMIT = 1u << 20;

// The description before one of its two shapes is chosen: a `platforms` map, or a single `url` and
// `signature` at the top level. Only `version` is required in both.
struct RawRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<JsonValue> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// A null counts as absent, so `"platforms": null` leads to the top-level `url` and `signature`,
// while a list or a text there refuses the whole description.
Result<std::optional<JsonValue>> optional_object(const JsonValue& v) {
    if (v.is_null()) return std::optional<JsonValue>{};
    if (!v.is_object()) return fail(jr::invalid_type(v, "a map"));
    return std::optional<JsonValue>(v);
}

// An entry that is missing or incomplete is passed over without an error, so the caller can try
// the next key.
std::optional<std::pair<std::string, std::string>> usable_entry(const JsonValue& platforms, std::string_view key) {
    const JsonValue* entry = platforms.find(key);
    if (!entry || !entry->is_object()) return std::nullopt;
    const JsonValue* url = entry->find("url");
    const JsonValue* signature = entry->find("signature");
    if (!url || !url->is_string() || !signature || !signature->is_string()) return std::nullopt;
    return std::pair{url->as_string(), signature->as_string()};
}

std::string missing_platforms_text() {
    std::string keys = "[";
    for (std::size_t i = 0; i < std::size(UPDATE_PLATFORM_KEYS); ++i)
        keys += (i ? ", \"" : "\"") + std::string(UPDATE_PLATFORM_KEYS[i]) + "\"";
    keys += "]";
    return "None of the fallback platforms `" + keys + "` were found in the response `platforms` object";
}

std::string updater_pubkey(AppHandle& app) {
    const auto& updater = app.context().updater;
    if (updater.is_object()) {
        auto it = updater.find("pubkey");
        if (it != updater.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// The installer fetched into memory and verified; the failure's text otherwise.
Result<std::string> download_installer(AppHandle& app, const UpdateRelease& release, std::chrono::milliseconds limit) {
    auto client = http_client(limit);
    if (!client) return fail(client.error());

    const std::uint64_t max_bytes = update_platform().max_installer_bytes;
    std::string buffer;
    std::uint64_t received = 0;
    std::optional<std::uint8_t> last_percent;
    std::optional<std::uint64_t> total;
    bool started = false;
    std::string own_failure;
    client->set_body_reader([&](long status, const std::vector<HttpHeader>& headers, std::string_view piece) {
        // The body of an error reply is not collected; the status check after send gives the
        // reason.
        if (status < 200 || status > 299) return false;
        // The size is read once, on the first piece. If the header is repeated the last one
        // counts, even when it is unreadable and leaves the total unknown.
        if (!started) {
            started = true;
            for (const auto& h : headers)
                if (ascii_lower(h.name) == "content-length") total = content_length_value(h.value);
            if (total && *total > max_bytes) {
                own_failure = "the installer is " + std::to_string(*total) + " bytes, more than the limit of " +
                              std::to_string(max_bytes);
                return false;
            }
        }
        received += piece.size();
        const auto percent = download_percent(received, total);
        // Progress is set only when the whole percent changes, at most 101 times however many
        // pieces arrive. Without a known total it stays empty, like the initial last_percent, and
        // nothing is set.
        if (percent != last_percent) {
            last_percent = percent;
            set_update_progress(app, percent);
        }
        // Catches a body without an announced size or longer than announced. The test comes before
        // the append, so the buffer never grows past max_bytes.
        if (buffer.size() + piece.size() > max_bytes) {
            own_failure = "the installer is larger than the limit of " + std::to_string(max_bytes) + " bytes";
            return false;
        }
        buffer.append(piece);
        return true;
    });

    auto reply = client->send("GET", release.url, {{"Accept", "application/octet-stream"}}, "");
    // A limit refusal is looked at first, so that its own text is shown and not whatever send
    // reports for a transfer the reader stopped.
    if (!own_failure.empty()) return fail(own_failure);
    if (!reply) return fail(reply.error());
    if (reply->status < 200 || reply->status > 299)
        return fail("`Download request failed with status: " + http_status_text(reply->status) + "`");
    // Needs the complete buffer, so it runs after the transfer; on a refusal the bytes are dropped
    // and the caller gets only the text.
    if (auto ok = verify_release_signature(updater_pubkey(app), release.signature, buffer, release.version); !ok)
        return fail(ok.error());
    return buffer;
}

}  // namespace

Result<UpdateRelease> read_release_description(std::string_view body) {
    auto value = parse_json(body);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail(jr::invalid_type(*value, "struct RemoteRelease"));
    auto raw = jr::record<RawRelease>(
        *value, "RemoteRelease",
        {jr::field(std::string_view("version"), &RawRelease::version, jr::text),
         jr::field(std::string_view("notes"), &RawRelease::notes, jr::optional_text, false),
         jr::field(std::string_view("pub_date"), &RawRelease::pub_date, jr::optional_text, false),
         jr::field(std::string_view("platforms"), &RawRelease::platforms, optional_object, false),
         jr::field(std::string_view("url"), &RawRelease::url, jr::optional_text, false),
         jr::field(std::string_view("signature"), &RawRelease::signature, jr::optional_text, false)});
    if (!raw) return fail(raw.error());
    auto version = parse_announced_version(raw->version);
    if (!version) return fail(version.error());

    UpdateRelease release;
    // Stored without a leading "v": "v1.4.0" becomes "1.4.0", the form later compared with the
    // pending version and given to the signature check.
    release.version = version->text();
    release.notes = raw->notes;
    release.pub_date = raw->pub_date;
    // A `platforms` map rules out the top-level fields: without a usable entry the description is
    // refused even if `url` and `signature` stand beside it. The first usable key wins.
    if (raw->platforms) {
        std::optional<std::pair<std::string, std::string>> entry;
        for (std::string_view key : UPDATE_PLATFORM_KEYS)
            if ((entry = usable_entry(*raw->platforms, key))) break;
        if (!entry) return fail(missing_platforms_text());
        release.url = std::move(entry->first);
        release.signature = std::move(entry->second);
    } else {
        if (!raw->url) return fail("the `url` field was not set on the updater response");
        if (!raw->signature) return fail("the `signature` field was not set on the updater response");
        release.url = *raw->url;
        release.signature = *raw->signature;
    }
    return release;
}

// If either version cannot be read the answer is no, so nothing is downloaded. 1.10.0 beats 1.9.0,
// because the parts compare as numbers.
bool release_is_newer(const UpdateRelease& release) {
    auto version = parse_semver(release.version);
    auto current = parse_semver(UPDATE_CURRENT_VERSION);
    return version && current && *version > *current;
}

std::optional<std::uint64_t> content_length_value(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With n =
        // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX; a digit 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::uint8_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    // The cap keeps the result within 0 to 100, and so within a byte, when more arrives than was
    // announced. 999 of 1000 bytes gives 99.
    const std::uint64_t capped = std::min(received, *total);
    // Wide enough that received * 100 cannot overflow for any 64-bit total.
    const unsigned __int128 percent = static_cast<unsigned __int128>(capped) * 100 / *total;
    return static_cast<std::uint8_t>(percent);
}

// The result tells whether the server gave a usable answer, not whether an update is ready: a
// failed download still returns true, a bad status or an unreadable description false.
bool check_for_update(AppHandle& app, std::chrono::milliseconds request_limit) {
    if (!updater_key_configured()) {
        set_status_disabled(app);
        return false;
    }
    const std::string address = update_endpoint_url(resolve_update_channel(app));
    set_status_checking(app);

    // Prepare: the one release address, https (plain http only to this computer).
    if (!is_absolute_url(address)) {
        set_status_prepare_failed(app, "relative URL without a base");
        return false;
    }
    if (auto ok = check_request_url(address); !ok) {
        set_status_prepare_failed(app, ok.error());
        return false;
    }
    auto client = http_client(request_limit);
    if (!client) {
        set_status_prepare_failed(app, client.error());
        return false;
    }
    client->set_reply_limit(RELEASE_DESCRIPTION_LIMIT);

    // Check.
    std::optional<UpdateRelease> newer;
    {
        auto reply = client->send("GET", address, {{"Accept", "application/json"}}, "");
        if (!reply) {
            record_check_failure(app, reply.error());
            return false;
        }
        if (reply->status != 204) {
            if (reply->status < 200 || reply->status > 299) {
                record_check_failure(app, "Could not fetch a valid release JSON from the remote");
                return false;
            }
            auto release = reply->body_cut ? Result<UpdateRelease>(fail(reply_too_large(*reply)))
                                           : read_release_description(reply->body);
            if (!release) {
                record_check_failure(app, release.error());
                return false;
            }
            if (release_is_newer(*release)) newer = std::move(*release);
        }
    }

    // Answered.
    const std::uint64_t answered_at = now_ms();
    // Recorded before any download, so a download that fails later does not count as a failed
    // check.
    record_check_success(app, answered_at);
    if (!newer) {
        {
            Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
            if (!lock.broken()) lock.state().reset();
        }
        set_status_up_to_date(app, answered_at);
        return true;
    }
    // The same version is not fetched twice. A pending installer of another version stays until
    // the new one is verified and takes its place.
    const std::optional<std::string> pending = pending_update_version();
    if (pending && *pending == newer->version) {
        set_status_already_downloaded(app, *pending, answered_at);
        return true;
    }

    set_status_downloading(app, newer->version, answered_at);
    auto bytes = download_installer(app, *newer, request_limit);
    if (!bytes) {
        // PENDING_UPDATE was not touched by the failed download, so an older finished one can
        // still be reported beside the failure.
        set_status_download_failed(app, pending_update_version(), newer->version, bytes.error());
        return true;
    }
    const std::string version = newer->version;
    {
        Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
        if (!lock.broken()) lock.state() = PendingUpdate{std::move(*newer), std::move(*bytes)};
    }
    set_status_ready(app, version);
    return true;
}

bool run_update_blocking(AppHandle& app, std::chrono::milliseconds request_limit) {
    // The check's input and output block this thread; no other runtime carries them.
    try {
        return check_for_update(app, request_limit);
    } catch (const std::exception& e) {
        set_status_prepare_failed(app, e.what());
        return false;
    }
}

void update_check_thread(AppHandlePtr app, std::promise<bool> answered) {
    // Held until the value has been sent, which happens only after any download. A waiter with a
    // short limit may therefore give up although the server answered quickly.
    std::lock_guard lock(UPDATE_LOCK());
    const bool result = run_update_blocking(*app, UPDATE_REQUEST_LIMIT);
    // A receiver that stopped waiting has let go of its end: the value goes nowhere.
    answered.set_value(result);
}

}  // namespace orlenta
