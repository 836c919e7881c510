/*
 * Exports the chosen entities of the clinic database into a package folder, one .ndjson file each,
 * followed by a manifest. A static table of steps fixes the order; a step has either a query with
 * a row mapper or a function that does all its own reading and writing. The job claims the folder,
 * connects, prepares the folder and then runs the steps over one shared connection. A failed step
 * is noted in the report and the next one still runs, while a failure before the first step ends
 * the job.
 */
#include "commands/extraction.h"

#include <chrono>
#include <system_error>

#include "extract/value_rules.h"
#include "extract_clinical/clinical.h"
#include "extract_finance/finance.h"
#include "extract_pricing/pricing.h"
#include "util/file_io.h"
#include "util/folder_claim.h"

namespace orlenta {

nlohmann::ordered_json ExtractReport::to_json() const {
    nlohmann::ordered_json counts_json = nlohmann::ordered_json::object();
    for (const auto& [k, v] : counts) counts_json[k] = v;
    nlohmann::ordered_json marks_json = nlohmann::ordered_json::object();
    // A null mark means the entity finished without one; a missing key means that it was not
    // exported, failed, or is lookups.
    for (const auto& [k, v] : high_water_marks) marks_json[k] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json{{"ok", ok},         {"bundle_path", bundle_path},       {"mode", mode},
                                  {"counts", counts_json}, {"high_water_marks", marks_json}, {"errors", errors}};
}

namespace {

// A step over one query whose rows need nothing but themselves.
EntityStep row_step(std::string_view stem, bool filtered, std::string_view sql, Result<MappedRow> (*map)(const DbRow&)) {
    EntityStep s;
    s.stem = stem;
    s.filtered = filtered;
    // Only the view is captured, so the SQL text has to outlive the table, which lasts as long as
    // the program.
    s.sql = [sql](const ExtractConfig&) { return std::string(sql); };
    s.mapper = [map](DbConnection&, const ExtractConfig&) -> Result<RowMapper> { return RowMapper(map); };
    return s;
}

// A step that runs its own queries and writes its own lines.
EntityStep whole_step(std::string_view stem, bool filtered,
                      Result<EntityOutcome> (*run)(DbConnection&, const std::optional<std::string>&, OutputFile&)) {
    // Setting whole makes the job ignore sql and mapper. The run function gets no configuration,
    // as the wrapper drops it.
    EntityStep s;
    s.stem = stem;
    s.filtered = filtered;
    s.whole = [run](DbConnection& c, const std::optional<std::string>& since, OutputFile& out,
                    const ExtractConfig&) { return run(c, since, out); };
    return s;
}

// Built once, on the first call. The order here is the order of the run and of the progress
// numbers. A stem serves as the key for the entity choice, the file name, the high-water lookup
// and the counts, so changing one affects all of these.
const std::vector<EntityStep>& steps() {
    static const std::vector<EntityStep> table = [] {
        std::vector<EntityStep> t;
        EntityStep lookups;
        lookups.stem = "lookups";
        lookups.whole = [](DbConnection& c, const std::optional<std::string>&, OutputFile& out,
                           const ExtractConfig&) -> Result<EntityOutcome> {
            auto rows = extract_lookups(c, out);
            if (!rows) return fail(rows.error());
            // Lookups have no mark, and the job leaves them out of the marks altogether.
            return EntityOutcome{*rows, std::nullopt};
        };
        t.push_back(lookups);
        t.push_back(row_step("customers", true, CUSTOMERS_SQL, map_customer));
        t.push_back(row_step("price_items", true, PRICE_ITEMS_SQL, map_price_item));
        EntityStep animals;
        animals.stem = "animals";
        animals.filtered = true;
        animals.sql = [](const ExtractConfig& cfg) { return animals_sql(cfg.include_photos); };
        animals.mapper = [](DbConnection&, const ExtractConfig& cfg) -> Result<RowMapper> {
            // The settings are copied into the row function, so it does not depend on cfg staying
            // alive.
            return RowMapper([photos = cfg.include_photos, dir = std::filesystem::path(cfg.output_dir)](const DbRow& row) {
                return map_animal(row, photos, dir);
            });
        };
        t.push_back(animals);
        t.push_back(row_step("visits", true, VISITS_SQL, map_visit));

        EntityStep treatments;
        treatments.stem = "treatments";
        treatments.filtered = true;
        treatments.sql = [](const ExtractConfig&) { return std::string(TREATMENTS_SQL); };
        treatments.mapper = [](DbConnection& c, const ExtractConfig& cfg) -> Result<RowMapper> {
            // Detail rows are loaded when the mapper is made, before the main query starts; if
            // that fails, the step ends with no treatment written.
            auto items = load_treatment_items(c, cfg.output_dir);
            if (!items) return fail(items.error());
            // Held by shared pointer, so copies of the mapper use one set of groups instead of
            // duplicating it.
            return RowMapper([groups = std::make_shared<DetailGroups>(std::move(*items))](const DbRow& row) {
                return map_treatment(row, *groups);
            });
        };
        t.push_back(treatments);
        t.push_back(whole_step("prescriptions", true, [](DbConnection& c, const std::optional<std::string>& since,
                                                          OutputFile& out) { return extract_prescriptions(c, since, out); }));
        t.push_back(row_step("exams", true, EXAMS_SQL, map_exam));
        t.push_back(whole_step("lab_results", true, [](DbConnection& c, const std::optional<std::string>& since,
                                                        OutputFile& out) { return extract_lab_results(c, since, out); }));
        // Not filtered, and the mark is not passed on: an incremental run exports the cards in
        // full.
        t.push_back(whole_step("treatment_cards", false, [](DbConnection& c, const std::optional<std::string>&,
                                                             OutputFile& out) { return extract_treatment_cards(c, out); }));
        t.push_back(row_step("vaccinations", false, VACCINATIONS_SQL, map_vaccination));
        t.push_back(row_step("hospitalizations", true, HOSPITALIZATIONS_SQL, map_hospitalization));
        t.push_back(row_step("observations", true, OBSERVATIONS_SQL, map_observation));
        t.push_back(row_step("epicrises", false, EPICRISES_SQL, map_epicrisis));
        EntityStep invoices;
        invoices.stem = "invoices";
        invoices.filtered = true;
        invoices.sql = [](const ExtractConfig&) { return std::string(INVOICES_SQL); };
        // Works as for treatments: the lines are read first and grouped, and each invoice row then
        // looks up its own.
        invoices.mapper = [](DbConnection& c, const ExtractConfig& cfg) -> Result<RowMapper> {
            auto lines = load_invoice_lines(c, cfg.output_dir);
            if (!lines) return fail(lines.error());
            return RowMapper([groups = std::make_shared<DetailGroups>(std::move(*lines))](const DbRow& row) {
                return map_invoice(row, *groups);
            });
        };
        t.push_back(invoices);
        t.push_back(row_step("payments", true, PAYMENTS_SQL, map_payment));
        EntityStep attachments;
        attachments.stem = "attachments";
        attachments.filtered = true;
        attachments.sql = [](const ExtractConfig&) { return std::string(ATTACHMENTS_SQL); };
        attachments.mapper = [](DbConnection&, const ExtractConfig& cfg) -> Result<RowMapper> {
            return RowMapper([target = AttachmentTarget{cfg.output_dir, cfg.include_attachments}](const DbRow& row) {
                return map_attachment(row, target);
            });
        };
        t.push_back(attachments);
        t.push_back(row_step("price_tiers", true, PRICE_TIERS_SQL, map_price_tier));
        t.push_back(row_step("stock", true, STOCK_SQL, map_stock));
        t.push_back(row_step("item_medical", false, ITEM_MEDICAL_SQL, map_item_medical));
        t.push_back(row_step("customer_prices", false, CUSTOMER_PRICES_SQL, map_customer_price));
        t.push_back(row_step("item_dosing", true, ITEM_DOSING_SQL, map_item_dosing));
        return t;
    }();
    return table;
}

}  // namespace

inline constexpr std::string_view FOLDER_BUSY = "Eksport do tego katalogu juz trwa. Poczekaj, az sie skonczy.";

// Returns a failure only for the folder claim, the connection, the output folder or the old resume
// record. Later trouble goes into report.errors, so a caller has to check report.ok as well as the
// result.
Result<ExtractReport> run_extraction_job(AppHandle& app, const ExtractConfig& cfg, Clock& clock) {
    // Claimed before anything in the folder changes, and the claim object lives until the job
    // returns. A second export to the same folder would otherwise remove and write the same files.
    FolderClaim claim;
    if (auto st = claim.claim(cfg.output_dir, FOLDER_BUSY); !st) return fail(st.error());

    // Starts at 1 for the manifest: with two entities chosen the total is 3 and the manifest is
    // step 3.
    std::uint64_t total = 1;
    for (const auto& s : steps()) total += cfg.entities.get(s.stem) ? 1 : 0;

    // Connecting comes before any change to the folder, so a failed connection leaves the earlier
    // package and its resume record as they were.
    auto conn = open_connection(cfg.conn);
    if (!conn) return fail("Polaczenie nieudane: " + conn.error().text());
    const std::filesystem::path dir(cfg.output_dir);
    {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            conn->close();
            return fail("Nie moge utworzyc katalogu wyjsciowego: " + ec.message() + " (os error " +
                        std::to_string(ec.value()) + ")");
        }
    }
    // The folder's resume record belongs to the package that was there: left in place, the next
    // upload would pass over the first chunks of the new files as sent and report success.
    {
        std::error_code ec;
        // A missing file sets no error, so only a real failure to remove it stops the job.
        if (std::filesystem::remove(dir / "upload.json", ec); ec) {
            conn->close();
            return fail("Nie moge usunac upload.json: " + os_error_text(ec));
        }
    }

    // Any other mode text is handled as a full export, without an error.
    const bool incremental = cfg.mode == "incremental";
    ExtractReport report;
    report.bundle_path = cfg.output_dir;
    report.mode = cfg.mode;
    std::uint64_t step = 0;

    for (const EntityStep& s : steps()) {
        if (!cfg.entities.get(s.stem)) continue;
        ++step;
        const std::string stem(s.stem);
        emit_extract_progress(app, step, total, stem, "start", std::nullopt);

        // Records the failure and nothing else: the entity gets neither count nor mark, and the
        // caller must continue the loop itself. The file is null when it could not be created, as
        // there is nothing to close.
        auto failed = [&](const std::string& text, OutputFile* file) {
            if (file) close_output_file(*file);
            emit_extract_progress(app, step, total, stem, "error", std::nullopt);
            report.errors.push_back(stem + ": " + text);
        };

        auto file = create_output_file(dir, stem + ".ndjson");
        if (!file) {
            failed(file.error(), nullptr);
            continue;
        }
        OutputFile& out = **file;

        std::optional<std::string> since;
        // The mark stays empty in a full export, for an unfiltered step, without saved marks, or
        // when this entity has none; the step then runs as if for the first time.
        if (incremental && s.filtered && cfg.high_water)
            if (auto it = cfg.high_water->find(stem); it != cfg.high_water->end()) since = it->second;

        // Wrapped in a lambda so that both kinds of step, and a mapper that cannot be made, end in
        // one result checked in one place.
        auto outcome = [&]() -> Result<EntityOutcome> {
            if (s.whole) return s.whole(*conn, since, out, cfg);
            // Made before the query is run, because making it can run queries of its own on the
            // same connection.
            auto mapper = s.mapper(*conn, cfg);
            if (!mapper) return fail(mapper.error());
            return write_entity_rows(*conn, s.sql(cfg), since, out, *mapper);
        }();
        if (!outcome) {
            failed(outcome.error(), &out);
            continue;
        }
        // Flushed before the count is recorded, so that a write error in buffered lines fails the
        // entity instead of leaving a count for rows that never reached the file.
        if (auto st = out.flush(); !st) {
            failed(st.error(), &out);
            continue;
        }
        close_output_file(out);
        report.counts[stem] = outcome->rows;
        if (stem != "lookups") report.high_water_marks[stem] = outcome->mark;
        emit_extract_progress(app, step, total, stem, "done", outcome->rows);
    }

    // The manifest, last.
    ++step;
    emit_extract_progress(app, step, total, "manifest", "start", std::nullopt);
    // Written even after failed steps. It is built from the counts and marks in the report, so it
    // covers just the entities that finished.
    const std::string manifest =
        manifest_text(report.counts, report.high_water_marks, cfg.mode, clock.unix_seconds());
    if (Status written = write_package_file(dir, "manifest.json", manifest)) {
        emit_extract_progress(app, step, total, "manifest", "done", 1);
    } else {
        emit_extract_progress(app, step, total, "manifest", "error", std::nullopt);
        report.errors.push_back("manifest: " + written.error());
    }

    conn->close();
    // Set after the manifest, so a manifest that could not be written also makes the report not
    // ok.
    report.ok = report.errors.empty();
    return report;
}

}  // namespace orlenta
