// Export benchmark: the export of the core entities and of treatments (a master/detail entity)
// against the same queries fetched through the client layer without mapping or writing (the
// floor), and the process's peak memory.
//   extract_bench export|fetch core|treatments PORT PASSWORD DB OUTPUT_DIR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "commands/extraction.h"
#include "extract/mappers.h"
#include "extract_clinical/clinical.h"
#include "host/app_handle.h"

using namespace orlenta;

namespace {

// The benchmark needs no windows: events go nowhere.
class NoShell : public AppHandle {
public:
    const AppContext& context() const override { std::abort(); }
    // Runs the work at once on the calling thread, so a caller that waits for it can go on without
    // an event loop.
    void run_on_main(const std::function<void()>& fn) override { fn(); }
    Tray* tray_by_id(std::string_view) override { return nullptr; }
    Status create_tray(const TrayConfig&) override { return {}; }
    Window* window_by_label(std::string_view) override { return nullptr; }
    Status build_window(const WindowConfig&) override { return {}; }
    void exit(int) override {}
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    Result<std::filesystem::path> app_config_dir() override { return fail("none"); }
    std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
    std::optional<std::filesystem::path> executable_path() override { return std::nullopt; }
};

// Linux gives ru_maxrss in KiB, as the highest value since the process began. It never falls
// again, which is why one run of the program measures one mode.
long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: extract_bench export|fetch core|treatments PORT PASSWORD DB OUTPUT_DIR\n");
        return 2;
    }
    const std::string what = argv[1];
    // Anything but "core" selects treatments, just as any first argument but "export" selects the
    // fetch.
    const bool core = std::string(argv[2]) == "core";
    // Filled by position: the database (argv[5]) goes before the user and the password (argv[4]),
    // so the order differs from the command line's.
    ConnConfig conn{"libfbclient.so.2", "localhost", static_cast<std::uint16_t>(std::stoi(argv[3])), argv[5], "SYSDBA", argv[4]};
    // Started before the branch is chosen, so the fetch's time includes opening its connection.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t rows = 0;
    if (what == "export") {
        ExtractConfig cfg;
        cfg.conn = conn;
        cfg.output_dir = argv[6];
        cfg.mode = "full";
        if (core)
            for (std::size_t i = 1; i < 5; ++i) cfg.entities.flags[i] = true;  // the four big tables, as the floor reads
        else
            cfg.entities.flags[5] = true;  // treatments
        NoShell shell;
        auto r = run_extraction_job(shell, cfg);
        // The job can fail in two ways: no result at all, with the reason in r.error(), or a
        // result whose ok is false, of which the first error is printed.
        if (!r || !r->ok) {
            std::fprintf(stderr, "export failed: %s\n", r ? r->errors.front().c_str() : r.error().c_str());
            return 1;
        }
        for (const auto& [k, v] : r->counts) rows += v;
    } else {
        auto c = open_connection(conn);
        if (!c) return 1;
        // Treatments take two queries, and the rows of both are added up: 300 rows from the first
        // and 100 from the second count as 400.
        const std::vector<std::string> queries =
            core ? std::vector<std::string>{std::string(CUSTOMERS_SQL), std::string(PRICE_ITEMS_SQL), animals_sql(false),
                                            std::string(VISITS_SQL)}
                 : std::vector<std::string>{std::string(TREATMENT_ITEMS_SQL), std::string(TREATMENTS_SQL)};
        for (const auto& sql : queries) {
            auto cur = c->query(sql);
            if (!cur) {
                std::fprintf(stderr, "%s\n", cur.error().text().c_str());
                return 1;
            }
            // Rows are counted and dropped as they come, so the peak memory is not that of a
            // collected result.
            while (true) {
                auto row = cur->next();
                if (!row || !*row) break;
                ++rows;
            }
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The peak is turned from KiB into MiB: 204800 prints as 200.0.
    std::printf("%s %s rows=%llu seconds=%.2f rows_per_second=%.0f peak_rss_mib=%.1f\n", what.c_str(), argv[2],
                static_cast<unsigned long long>(rows), secs, rows / secs, peak_kib() / 1024.0);
    return 0;
}
