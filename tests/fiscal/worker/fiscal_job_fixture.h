#pragma once
// A paired computer, a fake cloud service with the fiscal job API, and a Posnet simulator that
// the job loop opens as its printer: the setting of the job loop and result tests.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/connector_fixture.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_loop.h"
#include "fiscal/worker/nip_footer_file.h"
#include "fiscal/worker/outbox_file.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/drivers/posnet.h"
#include "support/fake_cloud/fake_fiscal.h"
#include "support/printers/posnet_sim.h"
#include "util/file_io.h"

namespace orlenta::test {

struct FiscalJobTest : ConnectorTest {
    FakeFiscal fiscal{cloud};
    FakeClock clock;
    FakeClock report_clock;  // of the pauses between a report's attempts
    std::unique_ptr<PosnetSim> sim = std::make_unique<PosnetSim>(SimTransport::Tcp, &clock);
    FiscalConfig config;
    std::optional<std::string> open_failure;
    std::vector<std::chrono::seconds> pauses;
    int opens = 0;
    FiscalJobDeps deps;

    FiscalJobTest() {
        reset_fiscal_state();
        reset_print_journal();
        reset_posnet_footer_state();
        note_receipt_may_be_open(false);
        config.model = "posnet";
        config.port = "/dev/ttyFAKE";
        config.cashier = "Anna";
        deps.load_config = [this](AppHandle&) { return config; };
        deps.open_printer = [this](AppHandle&, const FiscalConfig& c, bool follow_port) -> OpenedPrinter {
            EXPECT_TRUE(follow_port);
            EXPECT_EQ(c.model, config.model);
            ++opens;
            if (open_failure) return fail(*open_failure);
            // The footer's record on disk, as the program keeps it: it outlives a restart().
            return std::unique_ptr<FiscalPrinter>(
                std::make_unique<PosnetDriver>(sim->open_link(), nip_footer_file_record(app, "serial:" + c.port)));
        };
        report_clock.on_sleep = [this](std::chrono::steady_clock::duration d) {
            pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        };
        deps.report_clock = &report_clock;
        deps.link_clock = &clock;
        pair();
    }
    ~FiscalJobTest() override {
        EXPECT_TRUE(sim->errors().empty()) << ::testing::PrintToString(sim->errors());
        reset_fiscal_state();
        reset_print_journal();
        note_receipt_may_be_open(false);
    }

    void pass() { fiscal_job_pass(app, deps); }

    FiscalStatus status() { return fiscal_status_snapshot(); }
    std::vector<std::string> result_paths() {
        std::vector<std::string> out;
        for (const auto& r : cloud.requests())
            if (r.method == "POST" && r.path.starts_with("/v1/connector/fiscal/jobs/")) out.push_back(r.path);
        return out;
    }
    std::vector<FiscalStatus> status_events() {
        std::vector<FiscalStatus> out;
        std::lock_guard lock(app.events_mu);
        for (const auto& [name, p] : app.events) {
            if (name != "fiscal:status") continue;
            FiscalStatus s;
            s.state = p["state"];
            s.message = p["message"];
            s.printed_total = p["printed_total"];
            s.failed_total = p["failed_total"];
            if (!p["last_number"].is_null()) s.last_number = p["last_number"];
            if (!p["last_error"].is_null()) s.last_error = p["last_error"];
            s.socket = p["socket"];
            s.last_trace = p["last_trace"];
            out.push_back(s);
        }
        return out;
    }
    void clear_events() {
        std::lock_guard lock(app.events_mu);
        app.events.clear();
    }
    // The reports the service took of this job, oldest first.
    std::vector<ReceivedResult> results_of(const std::string& id) {
        std::vector<ReceivedResult> out;
        for (const auto& r : fiscal.results())
            if (r.job_id == id) out.push_back(r);
        return out;
    }
    std::vector<std::string> warning_ids() {
        std::vector<std::string> ids;
        for (const auto& w : status().warnings) ids.push_back(w.id);
        return ids;
    }
    std::vector<std::string> outbox_ids() {
        std::vector<std::string> ids;
        for (const auto& e : outbox_copy()) ids.push_back(e.job_id);
        return ids;
    }
    // A journal as an earlier version left it: no note of the program's beside it.
    ::testing::AssertionResult plant_journal(const std::string& bytes) {
        std::filesystem::remove(dir.path / FISCAL_JOURNAL_NOTE_FILE);
        if (auto written = write_file_whole(dir.path / FISCAL_JOURNAL_FILE, bytes, 0600); !written)
            return ::testing::AssertionFailure() << written.error();
        return ::testing::AssertionSuccess();
    }
    // What a restart of the program keeps: only the files.
    void forget_memory() {
        reset_posnet_footer_state();
        note_receipt_may_be_open(true);
        reset_fiscal_state();
        reset_print_journal();
        reset_cloud_state();
    }
    // A restart that reads the record back, without the start-up's look at what it holds.
    void restart() {
        forget_memory();
        ASSERT_TRUE(print_journal_ready(app));
    }
    // A restart with the start-up's own restore and what it shows.
    void start_again() {
        forget_memory();
        restore_fiscal_outbox_at_start(app);
    }
};

}  // namespace orlenta::test
