/*
 * Keeps one JSON file in step with three in-memory stores: the outbox, the single held outcome and
 * the given-up results. Saving copies each store under its own lock and writes the copies as one
 * document; a held outcome goes in among the outbox entries, so restoring brings it back as an
 * ordinary one. Restoring parses the entire file before it touches memory, then adds only jobs
 * that memory does not know yet. Releasing a held outcome changes memory alone, and the file
 * follows at the next save.
 */
#include "fiscal/outbox_file.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/receipt.h"
#include "util/file_io.h"
#include "util/json_doc.h"
#include "util/json_read.h"

namespace orlenta {

namespace {

// Far beyond what the file ever holds (an entry is a few hundred bytes), yet a planted giant is
// not read into memory.
constexpr std::size_t OUTBOX_FILE_LIMIT = 64u << 20;

// Holds one outcome at most: holding another replaces it, whichever job it belonged to.
Guarded<std::optional<OutboxEntry>>& HELD_OUTCOME() {
    static Guarded<std::optional<OutboxEntry>> cell;
    return cell;
}

// Writers take a snapshot and write it under this lock, so files land in the order of changes.
std::mutex& SAVE_LOCK() {
    static std::mutex m;
    return m;
}

// The monotonic clock does not survive a restart: the file keeps the wall-clock second of the
// first failure and the age is carried over from it.
std::int64_t to_unix_seconds(MonoTime t) {
    // A failure 90 seconds ago, saved at second 1000, is stored as 910. A time point ahead of the
    // clock counts as age 0, so the result is never later than now.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(cloud_platform().monotonic_now() - t).count();
    return unix_now() - std::max<std::int64_t>(0, age);
}

// A wall clock set back since the save would give a negative age; it is taken as 0, and the entry
// then counts as having just failed.
MonoTime from_unix_seconds(std::int64_t s) {
    const std::int64_t age = std::max<std::int64_t>(0, unix_now() - s);
    return cloud_platform().monotonic_now() - std::chrono::seconds(age);
}

nlohmann::ordered_json entry_json(const OutboxEntry& e) {
    nlohmann::ordered_json j;
    j["job_id"] = e.job_id;
    j["receipt_number"] = e.receipt_number;
    j["first_failure_unix"] = to_unix_seconds(e.first_failure);
    j["body"] = e.body;
    return j;
}

// An entry as the file has it, with the first failure still in wall-clock seconds;
// restore_fiscal_outbox turns it into an OutboxEntry.
struct StoredEntry {
    std::string job_id;
    std::string receipt_number;
    std::int64_t first_failure_unix = 0;
    nlohmann::ordered_json body;
};

struct StoredOutbox {
    std::vector<StoredEntry> outbox;
    std::map<std::string, std::string> abandoned;
};

Result<StoredEntry> read_entry(const JsonValue& v) {
    return jr::record<StoredEntry>(
        v, "OutboxEntry",
        {jr::field("job_id", &StoredEntry::job_id, jr::text),
         jr::field("receipt_number", &StoredEntry::receipt_number, jr::text),
         jr::field("first_failure_unix", &StoredEntry::first_failure_unix, read_json_integer),
         jr::field("body", &StoredEntry::body,
                   [](const JsonValue& b) -> Result<nlohmann::ordered_json> { return b.to_json(); })});
}

// One unreadable entry fails the entire list, so a partly damaged file adds nothing to memory.
Result<std::vector<StoredEntry>> read_entries(const JsonValue& v) {
    if (!v.is_array()) return fail(jr::invalid_type(v, "a sequence"));
    std::vector<StoredEntry> out;
    for (const auto& item : v.items()) {
        auto e = read_entry(item);
        if (!e) return fail(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

Result<StoredOutbox> read_outbox_file(const JsonValue& v) {
    return jr::record<StoredOutbox>(v, "FiscalOutbox",
                                    {jr::field("outbox", &StoredOutbox::outbox, read_entries, false),
                                     jr::field("abandoned", &StoredOutbox::abandoned, jr::text_map, false)});
}

}  // namespace

Result<std::filesystem::path> fiscal_outbox_path(AppHandle& app) {
    auto dir = config_dir(app);
    if (!dir) return fail(dir.error());
    return *dir / FISCAL_OUTBOX_FILE;
}

Status hold_printed_outcome(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                            const nlohmann::ordered_json& body) {
    {
        // This lock must be gone before the save below, which takes it again. The outcome stays
        // held even when that save fails.
        Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
        lock.state() = OutboxEntry{job_id, receipt_number, cloud_platform().monotonic_now(), body};
        HELD_OUTCOME().broken = false;
    }
    return save_fiscal_outbox(app);
}

std::optional<OutboxEntry> held_outcome(const std::string& job_id) {
    Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
    if (!lock.state() || lock.state()->job_id != job_id) return std::nullopt;
    return lock.state();
}

bool release_printed_outcome(const std::string& job_id) {
    Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
    // The job id is compared so that a release for one job cannot drop the outcome of another.
    if (!lock.state() || lock.state()->job_id != job_id) return false;
    lock.state().reset();
    return true;
}

Status save_fiscal_outbox(AppHandle& app) {
    std::lock_guard save(SAVE_LOCK());
    std::vector<OutboxEntry> entries;
    {
        // The locks on the three stores are taken one after another, never two at once, and are
        // let go before the file is written.
        Guarded<std::vector<OutboxEntry>>::Lock lock(RESULT_OUTBOX());
        if (lock.broken()) return fail("outbox unusable");
        entries = lock.state();
    }
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
        // A job already in the outbox is written once, with the outbox's copy.
        const auto& held = lock.state();
        if (held && std::none_of(entries.begin(), entries.end(),
                                 [&](const OutboxEntry& e) { return e.job_id == held->job_id; }))
            entries.push_back(*held);
    }
    std::map<std::string, std::string> abandoned;
    {
        Guarded<std::map<std::string, std::string>>::Lock lock(ABANDONED_RESULTS());
        if (lock.broken()) return fail("abandoned results unusable");
        abandoned = lock.state();
    }
    nlohmann::ordered_json doc;
    // Set explicitly, as an empty list must be written as [] and not as null, which read_entries
    // refuses.
    doc["outbox"] = nlohmann::ordered_json::array();
    for (const auto& e : entries) doc["outbox"].push_back(entry_json(e));
    doc["abandoned"] = nlohmann::ordered_json::object();
    for (const auto& [job, number] : abandoned) doc["abandoned"][job] = number;
    auto path = fiscal_outbox_path(app);
    if (!path) return fail(path.error());
    // Text that is not valid UTF-8 gets replacement characters, where the default handler would
    // throw and lose the save. Mode 0600 leaves the file to its owner.
    return write_file_whole(*path, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

Status restore_fiscal_outbox(AppHandle& app) {
    auto path = fiscal_outbox_path(app);
    if (!path) return fail(path.error());
    std::error_code ec;
    // The link itself is looked at, not its target: a dangling link does not count as missing and
    // goes on to the read.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return {};
    auto bytes = read_file_bounded(*path, OUTBOX_FILE_LIMIT);
    if (!bytes) return fail(bytes.error());
    auto value = parse_json(*bytes);
    if (!value) return fail(value.error());
    auto stored = read_outbox_file(*value);
    if (!stored) return fail(stored.error());
    {
        Guarded<std::vector<OutboxEntry>>::Lock lock(RESULT_OUTBOX());
        if (!lock.broken()) {
            auto& list = lock.state();
            // Entries added here are searched too, so of two with the same job id in the file the
            // first wins.
            for (auto& e : stored->outbox) {
                // An outcome already known in memory is the newer one.
                if (std::any_of(list.begin(), list.end(), [&](const OutboxEntry& o) { return o.job_id == e.job_id; }))
                    continue;
                list.push_back(OutboxEntry{e.job_id, e.receipt_number, from_unix_seconds(e.first_failure_unix),
                                           std::move(e.body)});
            }
        }
    }
    {
        Guarded<std::map<std::string, std::string>>::Lock lock(ABANDONED_RESULTS());
        // A number already in memory stays, as emplace does not overwrite.
        if (!lock.broken())
            for (auto& [job, number] : stored->abandoned) lock.state().emplace(job, number);
    }
    return {};
}

void reset_held_outcome() {
    Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
    HELD_OUTCOME().broken = false;
    lock.state().reset();
}

}  // namespace orlenta
