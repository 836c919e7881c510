#pragma once
// Reporting the outcome of each print job to the cloud service: the report body, one attempt
// and the retrying send, the reports that wait for the service (read off the print journal's
// fates) and the journal steps that say what became of a report.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/journal_line.h"
#include "fiscal/worker/result_body.h"
#include "host/app_handle.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

struct ReportError {
    std::string message;
    // Present only when the service answered with a status of 400 or more.
    std::optional<std::uint16_t> status_code;

    // Worth another attempt within one send: no answer, 408, 429 or a server fault.
    bool retryable() const;
    // Refused for good: a status below 500 other than 401, 408 and 429.
    bool permanent_refusal() const;
};

using ReportResult = std::expected<void, ReportError>;

inline constexpr std::chrono::seconds REPORT_TIMEOUT{20};
inline constexpr std::chrono::seconds REPORT_RETRY_PAUSE{10};
inline constexpr int REPORT_ATTEMPTS = 3;
inline constexpr std::int64_t OUTBOX_GIVE_UP_SECONDS = 86'400;

inline constexpr const char* NOT_PAIRED_REASON = "komputer nie jest już sparowany z lecznicą";

// A bearer token for the stored pairing, or the token request's own text.
Result<std::string> connector_token(AppHandle& app);

// The report address for a job: the id goes in as one path segment, percent-encoded, so an id
// from the service cannot point the report at another path.
std::string job_result_url(const std::string& base, const std::string& job_id);

// One attempt. Only a 2xx answer counts as delivered.
ReportResult post_job_result(AppHandle& app, const std::string& job_id, const nlohmann::ordered_json& body);

// Up to three attempts, 10 s apart on the clock, while the failure is worth retrying.
ReportResult send_job_result(AppHandle& app, const std::string& job_id, const nlohmann::ordered_json& body,
                             Clock& clock = system_clock());

// Sends every outbox entry once, oldest first, until one stays.
void flush_outbox(AppHandle& app);

// Acts on the result of one send of an outbox entry; true to go on with the next entry.
bool settle_outbox_entry(AppHandle& app, const OutboxEntry& entry, const ReportResult& result);

// Journal steps of a job's report: the service took it; it was given up; it did not go through
// (the outcome is put on record first when a caller has only the outcome), and goes to the back of
// the queue of reports that wait.
// Each names the print attempt whose report it is (none: the one that speaks for the job).
void note_report_delivered(AppHandle& app, const std::string& job_id, const std::string& attempt = {});
void note_report_given_up(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                          const std::string& attempt = {});
void note_report_undelivered(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                             const nlohmann::ordered_json& body, const std::string& attempt = {});
void abandon_result(AppHandle& app, const OutboxEntry& entry, const std::string& reason);
// What the status says of a report given up: "wydrukowany" only for a receipt on record as printed.
std::string given_up_text(const std::string& job_id, const std::string& receipt_number, const std::string& reason);

// What the print journal's fates say waits for the service, and what was given up.
std::optional<std::string> abandoned_receipt(const std::string& job_id);
std::vector<OutboxEntry> outbox_copy();
// Whether a receipt went out lately, and whether a report waits: what an update must wait for.
PrinterActivity printer_activity(MonoTime now);
struct JobFate;
// The report of a job's fate as it is sent, aged from its first failed report.
OutboxEntry outbox_entry_of(const JobFate& fate);

}  // namespace orlenta
