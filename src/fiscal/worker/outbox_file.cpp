#include "fiscal/worker/outbox_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <vector>

#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/drivers/receipt.h"
#include "fiscal/worker/print_journal.h"
#include "util/file_io.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

// Far beyond what the file ever held (an entry is a few hundred bytes), yet a planted giant is
// not read into memory.
constexpr std::size_t OUTBOX_FILE_LIMIT = 64u << 20;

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

// A line of a file kept before the journal: it knows nothing of readings, of the program's own
// time or of which process printed.
JournalLine imported(std::string job_id, std::string receipt_number, PrintStep step, std::int64_t at,
                     nlohmann::ordered_json body = nullptr) {
    JournalLine line;
    line.job_id = std::move(job_id);
    line.receipt_number = std::move(receipt_number);
    line.step = step;
    line.at = at;
    line.body = std::move(body);
    return line;
}

// What one job of the file adds to its fate as the journal has it now: only what the journal does
// not know yet, so an import that a crash cut off, or that another copy ran meanwhile, adds
// nothing twice, and nothing goes over a print under way or a report already settled.
struct StoredJob {
    const StoredEntry* outcome = nullptr;
    std::optional<std::string> abandoned;  // its receipt number
    const StoredBegun* printing = nullptr;
};

std::vector<JournalLine> missing_lines(const std::string& job, const StoredJob& stored, const std::optional<JobFate>& fate) {
    std::vector<JournalLine> lines;
    // A fate that lines of this run can still change (a print under way) is left alone.
    if (fate && fate->unfinished() && !fate->cut_off()) return lines;
    const bool told = fate && (fate->outcome || fate->settled || fate->reported);
    if (const StoredEntry* e = stored.outcome; e && !told) {
        // An outcome that was not taken: a printed receipt's, or a print cut off, reported as failed.
        const bool printed = e->body.is_object() && e->body.value("outcome", "") == "printed";
        if (!fate) lines.push_back(imported(job, e->receipt_number, PrintStep::Begun, e->first_failure_unix));
        lines.push_back(imported(job, e->receipt_number, printed ? PrintStep::Printed : PrintStep::Uncertain,
                                 e->first_failure_unix, e->body));
        lines.push_back(imported(job, e->receipt_number, PrintStep::Undelivered, e->first_failure_unix));
    }
    if (stored.abandoned && !(fate && fate->settled)) {
        const std::string& number = *stored.abandoned;
        if (!told && lines.empty()) {
            // Only printed receipts were given up there.
            if (!fate) lines.push_back(imported(job, number, PrintStep::Begun, unix_now()));
            lines.push_back(imported(job, number, PrintStep::Printed, unix_now()));
        }
        lines.push_back(imported(job, number, PrintStep::GivenUp, unix_now()));
    }
    if (const StoredBegun* b = stored.printing; b && !fate && lines.empty())
        lines.push_back(imported(job, b->receipt_number, PrintStep::Begun, b->began_unix));
    // What the file tells goes with the print on record that it continues (one cut off, or one
    // reported); anything else was a print of its own.
    if (!lines.empty()) {
        const std::string of = fate && (fate->unfinished() || told) ? fate->attempt : journal_new_attempt();
        for (auto& l : lines) l.attempt = of;
    }
    return lines;
}

std::map<std::string, StoredJob> jobs_of(const StoredOutbox& stored) {
    std::map<std::string, StoredJob> jobs;
    for (const auto& e : stored.outbox) jobs[e.job_id].outcome = &e;
    for (const auto& [job, number] : stored.abandoned) jobs[job].abandoned = number;
    if (stored.printing) jobs[stored.printing->job_id].printing = &*stored.printing;
    return jobs;
}

std::string unreadable_text(const std::string& cause) {
    return "Plik " + std::string(FISCAL_OUTBOX_FILE) + " jest nieczytelny (" + cause +
           "). Drukowanie wstrzymane: sprawdz na drukarce i w aplikacji ostatnie paragony i oznacz "
           "to ostrzezenie jako sprawdzone; program zachowa wtedy ten plik obok pod inna nazwa.";
}

}  // namespace

Result<std::filesystem::path> fiscal_outbox_path(AppHandle& app) { return config_file(app, FISCAL_OUTBOX_FILE); }

Result<ImportedOutbox> import_fiscal_outbox(AppHandle& app) {
    auto path = fiscal_outbox_path(app);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return ImportedOutbox{};
    auto read = [&]() -> Result<StoredOutbox> {
        auto bytes = read_file_bounded(*path, OUTBOX_FILE_LIMIT);
        if (!bytes) return fail(bytes.error());
        auto value = parse_json(*bytes);
        if (!value) return fail(value.error());
        return read_outbox_file(*value);
    };
    auto stored = read();
    // Removed meanwhile (another copy took it in): there is nothing to take in, and nothing damaged.
    if (!stored && !std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return ImportedOutbox{};
    if (!stored) {
        // Removed or set aside at once, a print under way that it may hold would be forgotten.
        ImportedOutbox imported;
        imported.unreadable = unreadable_text(utf8_lossy(stored.error()));
        return imported;
    }
    // Each job a change like every other: decided on its fate as the journal has it now, under the
    // journal's lock.
    for (const auto& [job, what] : jobs_of(*stored)) {
        // A line the record cannot hold would stop the import at every pass: the staff looks instead.
        const auto most = missing_lines(job, what, std::nullopt);
        if (!std::all_of(most.begin(), most.end(), journal_line_fits)) {
            ImportedOutbox imported;
            imported.unreadable = unreadable_text("wpis zlecenia jest za dlugi dla dziennika paragonow");
            return imported;
        }
        auto changed = journal_change(app, job, [&](const std::optional<JobFate>& fate) {
            return missing_lines(job, what, fate);
        });
        if (!changed) return fail(changed.error());
    }
    // Everything it held is in the journal, synced: the journal alone tells from here on.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return ImportedOutbox{};
}

Status set_aside_fiscal_outbox(AppHandle& app) {
    auto path = fiscal_outbox_path(app);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return {};
    auto aside = keep_aside(*path);
    if (!aside)
        return fail("Nie moge odlozyc pliku " + std::string(FISCAL_OUTBOX_FILE) + ": " + aside.error() + ".");
    return {};
}

}  // namespace orlenta
