#include "fiscal/worker/fiscal_warnings.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "cloud/stored.h"
#include "fiscal/worker/print_journal.h"
#include "util/file_io.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

constexpr std::size_t WARNINGS_FILE_LIMIT = 1u << 20;

// Writers copy the list and write it under this lock, so files land in the order of the changes.
std::mutex& SAVE_LOCK() {
    static std::mutex m;
    return m;
}

Result<std::filesystem::path> warnings_path(AppHandle& app) { return config_file(app, FISCAL_WARNINGS_FILE); }

Result<FiscalWarning> read_warning(const JsonValue& v) {
    return jr::record<FiscalWarning>(v, "FiscalWarning",
                                     {jr::field("id", &FiscalWarning::id, jr::text),
                                      jr::field("receipt_number", &FiscalWarning::receipt_number, jr::optional_text),
                                      jr::field("text", &FiscalWarning::text, jr::text)});
}

Result<std::vector<FiscalWarning>> read_warnings(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return fail(value.error());
    const JsonValue* list = value->is_object() ? value->find("warnings") : nullptr;
    if (!list || !list->is_array()) return fail(jr::missing_field("warnings"));
    std::vector<FiscalWarning> out;
    for (const auto& item : list->items()) {
        auto w = read_warning(item);
        if (!w) return fail(w.error());
        out.push_back(std::move(*w));
    }
    return out;
}

// Said in the list itself while the file does not keep it: the staff learns that what is listed
// may be gone after a restart. Never written to the file.
constexpr const char* FILE_WARNING_ID = "warnings-file";

void put_warning(std::vector<FiscalWarning>& list, FiscalWarning warning);

// Lists (or, with no text, takes off) the warning about the file itself.
void note_file_trouble(AppHandle& app, const std::optional<std::string>& text) {
    change_fiscal_status(app, [&](FiscalStatus& s) {
        std::erase_if(s.warnings, [](const FiscalWarning& w) { return w.id == FILE_WARNING_ID; });
        if (text) put_warning(s.warnings, FiscalWarning{FILE_WARNING_ID, std::nullopt, *text});
    });
}

// Writes what the status lists now; a status that cannot be trusted writes nothing.
Status save_warnings(AppHandle& app) {
    std::lock_guard save(SAVE_LOCK());
    std::vector<FiscalWarning> list;
    {
        Guarded<FiscalStatus>::Lock lock(FISCAL_STATUS());
        if (lock.broken()) return {};
        list = lock.state().warnings;
    }
    std::erase_if(list, [](const FiscalWarning& w) { return w.of_journal; });
    const bool noted = std::erase_if(list, [](const FiscalWarning& w) { return w.id == FILE_WARNING_ID; }) > 0;
    auto path = warnings_path(app);
    if (!path) return fail(path.error());
    nlohmann::ordered_json doc;
    doc["warnings"] = fiscal_warnings_json(list);
    auto written = write_file_whole(*path, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
    if (!written) {
        note_file_trouble(app, "Nie moge zapisac listy ostrzezen (" + std::string(FISCAL_WARNINGS_FILE) + "): " +
                                   written.error() + ". Ostrzezenia ponizej znikna po ponownym uruchomieniu programu.");
        return fail("Nie moge zapisac " + path->string() + ": " + written.error());
    }
    if (noted) note_file_trouble(app, std::nullopt);
    return {};
}

void put_warning(std::vector<FiscalWarning>& list, FiscalWarning warning) {
    auto same = std::find_if(list.begin(), list.end(), [&](const FiscalWarning& w) { return w.id == warning.id; });
    if (same != list.end()) {
        *same = std::move(warning);
        return;
    }
    list.push_back(std::move(warning));
    if (list.size() > MAX_FISCAL_WARNINGS) list.erase(list.begin(), list.end() - MAX_FISCAL_WARNINGS);
}

}  // namespace

void raise_fiscal_warning(AppHandle& app, const std::string& id, const std::optional<std::string>& receipt_number,
                          const std::string& text) {
    change_fiscal_status(app, [&](FiscalStatus& s) { put_warning(s.warnings, FiscalWarning{id, receipt_number, text}); });
    // A failed write keeps the warning on the page for this run; the next change writes again.
    (void)save_warnings(app);
}

Status dismiss_fiscal_warning(AppHandle& app, const std::string& id) {
    change_fiscal_status(app, [&](FiscalStatus& s) {
        std::erase_if(s.warnings, [&](const FiscalWarning& w) { return w.id == id; });
    });
    return save_warnings(app);
}

void restore_fiscal_warnings(AppHandle& app) {
    auto path = warnings_path(app);
    if (!path) return;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return;
    auto text = read_file_bounded(*path, WARNINGS_FILE_LIMIT);
    auto kept = text ? read_warnings(*text) : Result<std::vector<FiscalWarning>>(fail(text.error()));
    // Warnings only point at something to look at; a damaged file loses the list, never a receipt,
    // and the staff is told that earlier warnings may be missing.
    if (!kept) {
        note_file_trouble(app, "Nie moge odczytac listy ostrzezen (" + std::string(FISCAL_WARNINGS_FILE) + "): " +
                                   utf8_lossy(kept.error()) +
                                   ". Ostrzezenia sprzed uruchomienia programu moga nie byc widoczne; sprawdz ostatnie "
                                   "paragony na drukarce.");
        return;
    }
    change_fiscal_status(app, [&](FiscalStatus& s) {
        std::vector<FiscalWarning> list = std::move(*kept);
        for (auto& w : s.warnings) put_warning(list, std::move(w));
        s.warnings = std::move(list);
    });
}

void show_journal_warnings(AppHandle& app) {
    std::vector<FiscalWarning> standing;
    for (const auto& f : journal_warnings()) {
        // One entry per kind of the job's warnings: a check of it checks each attempt's.
        std::map<std::string, std::string> kinds;
        for (const auto& w : f.standing_warnings()) kinds[w.warning.kind] = w.warning.text;
        for (const auto& [kind, text] : kinds) standing.push_back(FiscalWarning{kind + ":" + f.job_id, f.receipt_number, text, true});
    }
    // The list shows the newest only, as put_warning keeps it: a record with more is not shown anew
    // at every pass.
    if (standing.size() > MAX_FISCAL_WARNINGS) standing.erase(standing.begin(), standing.end() - MAX_FISCAL_WARNINGS);
    std::vector<FiscalWarning> shown;
    for (const auto& w : fiscal_status_snapshot().warnings)
        if (w.of_journal) shown.push_back(w);
    const auto same = [](const FiscalWarning& a, const FiscalWarning& b) {
        return a.id == b.id && a.receipt_number == b.receipt_number && a.text == b.text;
    };
    if (std::equal(standing.begin(), standing.end(), shown.begin(), shown.end(), same)) return;
    bool replaced_kept = false;
    change_fiscal_status(app, [&](FiscalStatus& s) {
        std::erase_if(s.warnings, [](const FiscalWarning& w) { return w.of_journal; });
        for (auto& w : standing) {
            replaced_kept |= std::any_of(s.warnings.begin(), s.warnings.end(), [&](const FiscalWarning& k) { return k.id == w.id; });
            put_warning(s.warnings, w);
        }
    });
    // The file no longer keeps what the journal now does.
    if (replaced_kept) (void)save_warnings(app);
}

std::optional<std::string> job_of_warning(const std::string& id) {
    const auto colon = id.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string job = id.substr(colon + 1);
    auto fate = journal_fate(job);
    if (!fate) return std::nullopt;
    const auto standing = fate->standing_warnings();
    if (std::none_of(standing.begin(), standing.end(), [&](const StandingWarning& w) { return w.warning.kind == id.substr(0, colon); }))
        return std::nullopt;
    return job;
}

}  // namespace orlenta
