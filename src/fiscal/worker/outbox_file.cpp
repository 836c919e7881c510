#include "fiscal/worker/outbox_file.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>

#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/worker/job_results.h"
#include "fiscal/drivers/receipt.h"
#include "util/file_io.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

// Far beyond what the file ever holds (an entry is a few hundred bytes), yet a planted giant is
// not read into memory.
constexpr std::size_t OUTBOX_FILE_LIMIT = 64u << 20;

Guarded<std::optional<OutboxEntry>>& HELD_OUTCOME() {
    static Guarded<std::optional<OutboxEntry>> cell;
    return cell;
}

// The receipt whose print has begun and has no outcome yet. `first_failure` holds when it began;
// `body` is unused.
Guarded<std::optional<OutboxEntry>>& PRINT_BEGUN() {
    static Guarded<std::optional<OutboxEntry>> cell;
    return cell;
}

// What is known of the file: whether the last write succeeded, and, when an unreadable file
// could not be kept aside, why nothing may be written in its place.
struct FileState {
    bool on_file = true;
    std::optional<std::string> blocked;
};

Guarded<FileState>& FILE_STATE() {
    static Guarded<FileState> cell;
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
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(cloud_platform().clock->now() - t).count();
    return unix_now() - std::max<std::int64_t>(0, age);
}

nlohmann::ordered_json entry_json(const OutboxEntry& e) {
    nlohmann::ordered_json j;
    j["job_id"] = e.job_id;
    j["receipt_number"] = e.receipt_number;
    j["first_failure_unix"] = to_unix_seconds(e.first_failure);
    j["body"] = e.body;
    return j;
}

struct StoredEntry {
    std::string job_id;
    std::string receipt_number;
    std::int64_t first_failure_unix = 0;
    nlohmann::ordered_json body;
};

struct StoredBegun {
    std::string job_id;
    std::string receipt_number;
    std::int64_t began_unix = 0;
};

struct StoredOutbox {
    std::vector<StoredEntry> outbox;
    std::map<std::string, std::string> abandoned;
    std::optional<StoredBegun> printing;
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

Result<std::optional<StoredBegun>> read_begun(const JsonValue& v) {
    if (v.is_null()) return std::optional<StoredBegun>{};
    auto b = jr::record<StoredBegun>(v, "PrintBegun",
                                     {jr::field("job_id", &StoredBegun::job_id, jr::text),
                                      jr::field("receipt_number", &StoredBegun::receipt_number, jr::text),
                                      jr::field("began_unix", &StoredBegun::began_unix, read_json_integer)});
    if (!b) return fail(b.error());
    return std::optional<StoredBegun>(std::move(*b));
}

Result<StoredOutbox> read_outbox_file(const JsonValue& v) {
    return jr::record<StoredOutbox>(v, "FiscalOutbox",
                                    {jr::field("outbox", &StoredOutbox::outbox, read_entries, false),
                                     jr::field("abandoned", &StoredOutbox::abandoned, jr::text_map, false),
                                     jr::field("printing", &StoredOutbox::printing, read_begun, false)});
}

void note_write(const Status& written) {
    Guarded<FileState>::Lock lock(FILE_STATE());
    lock.state().on_file = static_cast<bool>(written);
}

std::optional<std::string> writes_blocked() {
    Guarded<FileState>::Lock lock(FILE_STATE());
    return lock.state().blocked;
}

// A name beside the file that nothing else uses, with the time it was set aside.
std::filesystem::path aside_name(const std::filesystem::path& path, int attempt) {
    const std::time_t now = static_cast<std::time_t>(unix_now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    std::filesystem::path aside = path;
    aside += std::string(".unreadable-") + stamp + (attempt > 0 ? "-" + std::to_string(attempt) : "");
    return aside;
}

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    for (int attempt = 0;; ++attempt) {
        const auto aside = aside_name(path, attempt);
        auto moved = rename_no_replace(path, aside);
        if (moved) return aside;
        if (attempt >= 100 || moved.error() != os_error_text(EEXIST)) return fail(moved.error());
    }
}

}  // namespace

Result<std::filesystem::path> fiscal_outbox_path(AppHandle& app) {
    auto dir = config_dir(app);
    if (!dir) return fail(dir.error());
    return *dir / FISCAL_OUTBOX_FILE;
}

Status record_print_begun(AppHandle& app, const std::string& job_id, const std::string& receipt_number) {
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
        lock.state() = OutboxEntry{job_id, receipt_number, cloud_platform().clock->now(), {}};
        PRINT_BEGUN().broken = false;
    }
    auto saved = save_fiscal_outbox(app);
    if (!saved) {
        // Not on file, so not begun: nothing of it may linger into a later write either.
        Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
        lock.state().reset();
    }
    return saved;
}

Status clear_print_begun(AppHandle& app, const std::string& job_id) {
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
        if (!lock.state() || lock.state()->job_id != job_id) return fiscal_outbox_on_file(app);
        lock.state().reset();
    }
    return save_fiscal_outbox(app);
}

Status hold_printed_outcome(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                            const nlohmann::ordered_json& body) {
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
        lock.state() = OutboxEntry{job_id, receipt_number, cloud_platform().clock->now(), body};
        HELD_OUTCOME().broken = false;
    }
    {
        // The outcome takes the place of the record that the print had begun, in one write.
        Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
        if (lock.state() && lock.state()->job_id == job_id) lock.state().reset();
    }
    return save_fiscal_outbox(app);
}

std::optional<OutboxEntry> held_outcome(const std::string& job_id) {
    Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
    if (!lock.state() || lock.state()->job_id != job_id) return std::nullopt;
    return lock.state();
}

std::optional<OutboxEntry> interrupted_outcome(const std::string& job_id) {
    Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
    if (!lock.state() || lock.state()->job_id != job_id) return std::nullopt;
    OutboxEntry entry = *lock.state();
    entry.body = job_result_body(JobOutcome(fail(interrupted_print_text(entry.receipt_number))));
    return entry;
}

bool release_printed_outcome(const std::string& job_id) {
    bool released = false;
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
        if (lock.state() && lock.state()->job_id == job_id) {
            lock.state().reset();
            released = true;
        }
    }
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
        if (lock.state() && lock.state()->job_id == job_id) {
            lock.state().reset();
            released = true;
        }
    }
    return released;
}

Status save_fiscal_outbox(AppHandle& app) {
    std::lock_guard save(SAVE_LOCK());
    std::vector<OutboxEntry> entries;
    {
        Guarded<std::vector<OutboxEntry>>::Lock lock(RESULT_OUTBOX());
        if (lock.broken()) return fail("outbox unusable");
        entries = lock.state();
    }
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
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
    std::optional<OutboxEntry> begun;
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
        begun = lock.state();
    }
    nlohmann::ordered_json doc;
    doc["outbox"] = nlohmann::ordered_json::array();
    for (const auto& e : entries) doc["outbox"].push_back(entry_json(e));
    doc["abandoned"] = nlohmann::ordered_json::object();
    for (const auto& [job, number] : abandoned) doc["abandoned"][job] = number;
    if (begun) {
        nlohmann::ordered_json b;
        b["job_id"] = begun->job_id;
        b["receipt_number"] = begun->receipt_number;
        b["began_unix"] = to_unix_seconds(begun->first_failure);
        doc["printing"] = b;
    }
    if (auto blocked = writes_blocked()) {
        note_write(fail(*blocked));
        return fail(*blocked);
    }
    auto path = fiscal_outbox_path(app);
    if (!path) {
        note_write(fail(path.error()));
        return fail(path.error());
    }
    auto written =
        write_file_whole(*path, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
    note_write(written);
    return written;
}

Status fiscal_outbox_on_file(AppHandle& app) {
    {
        Guarded<FileState>::Lock lock(FILE_STATE());
        if (lock.state().on_file) return {};
    }
    return save_fiscal_outbox(app);
}

MonoTime mono_time_of_unix(std::int64_t unix_seconds) {
    const std::int64_t age = std::max<std::int64_t>(0, unix_now() - unix_seconds);
    return cloud_platform().clock->now() - std::chrono::seconds(age);
}

std::string interrupted_print_text(const std::string& receipt_number) {
    return "Program zakonczyl sie w trakcie drukowania paragonu " + receipt_number +
           ". Sprawdz na drukarce, czy paragon sie wydrukowal; nie drukuje go ponownie.";
}

Result<RestoredOutbox> restore_fiscal_outbox(AppHandle& app) {
    auto path = fiscal_outbox_path(app);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return RestoredOutbox{};
    auto read = [&]() -> Result<StoredOutbox> {
        auto bytes = read_file_bounded(*path, OUTBOX_FILE_LIMIT);
        if (!bytes) return fail(bytes.error());
        auto value = parse_json(*bytes);
        if (!value) return fail(value.error());
        return read_outbox_file(*value);
    };
    auto stored = read();
    if (!stored) {
        // Written over, the outcomes it may still hold would be gone for good: someone can still
        // read them from the copy.
        const std::string cause = utf8_lossy(stored.error());
        auto aside = keep_aside(*path);
        if (aside) {
            RestoredOutbox restored;
            restored.kept_aside = "Plik " + std::string(FISCAL_OUTBOX_FILE) + " byl nieczytelny (" + cause +
                                  "); zachowano go jako " + aside->filename().string() +
                                  ". Sprawdz w aplikacji, czy ostatnie paragony maja wyniki.";
            return restored;
        }
        const std::string blocked = "Plik " + std::string(FISCAL_OUTBOX_FILE) + " jest nieczytelny (" + cause +
                                    ") i nie moge go odlozyc: " + aside.error() +
                                    ". Nowe paragony czekaja, az go usuniesz albo naprawisz, i uruchomisz program ponownie.";
        {
            Guarded<FileState>::Lock lock(FILE_STATE());
            lock.state().blocked = blocked;
            lock.state().on_file = false;
        }
        return fail(blocked);
    }
    RestoredOutbox restored;
    if (auto& begun = stored->printing) {
        const bool known = std::any_of(stored->outbox.begin(), stored->outbox.end(),
                                       [&](const StoredEntry& e) { return e.job_id == begun->job_id; });
        if (!known && !stored->abandoned.contains(begun->job_id)) {
            restored.interrupted.emplace_back(begun->job_id, begun->receipt_number);
            stored->outbox.push_back(StoredEntry{
                begun->job_id, begun->receipt_number, begun->began_unix,
                job_result_body(JobOutcome(fail(interrupted_print_text(begun->receipt_number))))});
        }
    }
    {
        Guarded<std::vector<OutboxEntry>>::Lock lock(RESULT_OUTBOX());
        if (!lock.broken()) {
            auto& list = lock.state();
            for (auto& e : stored->outbox) {
                // An outcome already known in memory is the newer one.
                if (std::any_of(list.begin(), list.end(), [&](const OutboxEntry& o) { return o.job_id == e.job_id; }))
                    continue;
                list.push_back(OutboxEntry{e.job_id, e.receipt_number, mono_time_of_unix(e.first_failure_unix),
                                           std::move(e.body)});
            }
        }
    }
    {
        Guarded<std::map<std::string, std::string>>::Lock lock(ABANDONED_RESULTS());
        if (!lock.broken())
            for (auto& [job, number] : stored->abandoned) lock.state().emplace(job, number);
    }
    // The cut-off print is an outbox entry now: on file as one, it is not found cut off again at
    // the next start.
    if (!restored.interrupted.empty()) (void)save_fiscal_outbox(app);
    return restored;
}

void reset_held_outcome() {
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(HELD_OUTCOME());
        HELD_OUTCOME().broken = false;
        lock.state().reset();
    }
    {
        Guarded<std::optional<OutboxEntry>>::Lock lock(PRINT_BEGUN());
        PRINT_BEGUN().broken = false;
        lock.state().reset();
    }
    {
        Guarded<FileState>::Lock lock(FILE_STATE());
        FILE_STATE().broken = false;
        lock.state() = FileState{};
    }
}

}  // namespace orlenta
