#include "fiscal/worker/job_results.h"

#include <algorithm>

#include "cloud/api_client.h"
#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/worker/print_journal.h"
#include "util/http_status.h"

namespace orlenta {

namespace {

ReportError no_status(std::string message) { return ReportError{std::move(message), std::nullopt}; }

}  // namespace

bool ReportError::retryable() const {
    if (!status_code) return true;
    return *status_code == 408 || *status_code == 429 || *status_code >= 500;
}

bool ReportError::permanent_refusal() const {
    return status_code && *status_code <= 499 && *status_code != 401 && *status_code != 408 && *status_code != 429;
}

Result<std::string> connector_token(AppHandle& app) { return access_token(app, load_stored(app)); }

std::string job_result_url(const std::string& base, const std::string& job_id) {
    return base + "/v1/connector/fiscal/jobs/" + url_path_segment(job_id) + "/result";
}

ReportResult post_job_result(AppHandle& app, const std::string& job_id, const nlohmann::ordered_json& body) {
    auto token = connector_token(app);
    if (!token) return std::unexpected(no_status(token.error()));
    auto client = api_client();
    if (!client) return std::unexpected(no_status(client.error()));
    client->set_timeout(std::min<std::chrono::milliseconds>(REPORT_TIMEOUT, cloud_platform().request_timeout));
    // The answer's body is never read: reading stops at its first byte.
    client->set_reply_limit(0);
    const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto reply = client->send("POST", job_result_url(stored_api_base_url(app), job_id),
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}}, text);
    if (!reply) return std::unexpected(no_status("Brak polaczenia z serwerem: " + reply.error()));
    if (reply->status < 400) return {};
    const std::string message = "Serwer nie przyjal wyniku (" + http_status_text(reply->status) + ").";
    if (reply->status > 65535) return std::unexpected(no_status(message));
    return std::unexpected(ReportError{message, static_cast<std::uint16_t>(reply->status)});
}

ReportResult send_job_result(AppHandle& app, const std::string& job_id, const nlohmann::ordered_json& body,
                             Clock& clock) {
    ReportResult result;
    for (int attempt = 1; attempt <= REPORT_ATTEMPTS; ++attempt) {
        if (attempt > 1) clock.sleep(REPORT_RETRY_PAUSE);
        result = post_job_result(app, job_id, body);
        if (result || !result.error().retryable()) return result;
    }
    return result;
}

namespace {

OutboxEntry entry_of(const JobFate& f) {
    // Its own first failed report starts the day it may wait; one never tried has not begun it.
    const MonoTime first = f.first_failure_run ? mono_time_of_run(*f.first_failure_run) : cloud_platform().clock->now();
    return OutboxEntry{f.job_id, f.receipt_number, first, f.report_body(), f.attempt};
}

}  // namespace

OutboxEntry outbox_entry_of(const JobFate& fate) { return entry_of(fate); }

PrinterActivity printer_activity(MonoTime now) {
    PrinterActivity a;
    {
        Guarded<std::optional<MonoTime>>::Lock lock(LAST_PRINT_AT());
        if (!lock.broken() && lock.state()) a.since_last_print = now - *lock.state();
    }
    // Read off the record of the jobs' fates, the one place that knows what waits.
    a.outbox_pending = journal_reports_waiting();
    return a;
}

std::vector<OutboxEntry> outbox_copy() {
    std::vector<OutboxEntry> out;
    for (const auto& f : journal_waiting_reports()) out.push_back(entry_of(f));
    return out;
}

std::optional<std::string> abandoned_receipt(const std::string& job_id) {
    auto f = journal_fate(job_id);
    if (!f || f->settled != PrintStep::GivenUp) return std::nullopt;
    return f->receipt_number;
}

void flush_outbox(AppHandle& app) {
    for (const auto& entry : outbox_copy())
        if (!settle_outbox_entry(app, entry, post_job_result(app, entry.job_id, entry.body))) return;
}

namespace {

// How often a report that keeps failing says so on record at most, in the program's own time.
constexpr std::int64_t FAILED_AGAIN_EVERY = 3600;

// A report that did not go through: the first such failure of an outcome is put on record, so
// that the day it may wait counts from it, also across restarts; and then the failure again, at
// most once an hour: only the record's own lines bear out the program's time at the next start,
// so the day it waits is counted in them.
void note_failed_again(AppHandle& app, const OutboxEntry& entry) {
    auto fate = journal_fate(entry.job_id);
    if (fate && fate->first_failure_run && journal_run_time() - fate->last_run < FAILED_AGAIN_EVERY) return;
    (void)journal_step(app, entry.job_id, entry.receipt_number, PrintStep::Undelivered, nullptr, std::nullopt, entry.attempt);
}

}  // namespace

bool settle_outbox_entry(AppHandle& app, const OutboxEntry& entry, const ReportResult& result) {
    if (result) {
        note_report_delivered(app, entry.job_id, entry.attempt);
        return true;
    }
    const auto age = cloud_platform().clock->now() - entry.first_failure;
    const bool too_old = std::chrono::duration_cast<std::chrono::seconds>(age).count() >= OUTBOX_GIVE_UP_SECONDS;
    if (result.error().permanent_refusal() || too_old) {
        const std::string reason =
            too_old ? "brak potwierdzenia przez 24 godziny (" + result.error().message + ")" : result.error().message;
        abandon_result(app, entry, reason);
        return true;
    }
    note_failed_again(app, entry);
    return false;
}

void note_report_delivered(AppHandle& app, const std::string& job_id, const std::string& attempt) {
    // A report on record as delivered is not sent again after a restart.
    if (auto fate = journal_fate(job_id))
        (void)journal_step(app, job_id, fate->receipt_number, PrintStep::Delivered, nullptr, std::nullopt, attempt);
}

void note_report_given_up(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                          const std::string& attempt) {
    (void)journal_step(app, job_id, receipt_number, PrintStep::GivenUp, nullptr, std::nullopt, attempt);
}

std::string given_up_text(const std::string& job_id, const std::string& receipt_number, const std::string& reason) {
    auto fate = journal_fate(job_id);
    if (fate && fate->outcome == PrintStep::Uncertain)
        return "Paragon " + receipt_number + " mógł się wydrukować, ale serwer nie przyjął zgłoszenia: " + reason;
    return "Paragon " + receipt_number + " wydrukowany, ale serwer nie przyjął zgłoszenia: " + reason;
}

void abandon_result(AppHandle& app, const OutboxEntry& entry, const std::string& reason) {
    note_report_given_up(app, entry.job_id, entry.receipt_number, entry.attempt);
    const std::string message = given_up_text(entry.job_id, entry.receipt_number, reason);
    change_fiscal_status(app, [&](FiscalStatus& s) {
        s.state = "error";
        s.last_error = message;
        s.message = message;
    });
}

void note_report_undelivered(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                             const nlohmann::ordered_json& body, const std::string& attempt) {
    // The outcome is on record with its print; a caller that has only the outcome puts it there.
    std::string of = attempt;
    if (auto fate = journal_fate(job_id); !fate || !fate->has_report()) {
        const bool printed = body.is_object() && body.value("outcome", "") == "printed";
        if (of.empty()) {
            auto mine = journal_own_print(job_id);
            of = mine ? *mine : journal_new_attempt();
        }
        (void)journal_step(app, job_id, receipt_number, printed ? PrintStep::Printed : PrintStep::Uncertain, body,
                           std::nullopt, of);
    }
    // Kept again, the report goes to the end of the queue; its first failure stays.
    (void)journal_step(app, job_id, receipt_number, PrintStep::Undelivered, nullptr, std::nullopt, of);
}

}  // namespace orlenta
