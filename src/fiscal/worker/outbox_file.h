#pragma once
// The outcomes of printed receipts kept on disk, so that quitting, a crash or a power cut never
// loses one: the outbox, the outcome whose first report is under way, the given-up results and
// the receipt whose print has begun live in fiscal_outbox.json in the configuration folder,
// written whole after every change and read back at start. A job whose outcome is on file is
// never printed again, and neither is one whose print was cut off.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fiscal/worker/fiscal_state.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_OUTBOX_FILE = "fiscal_outbox.json";

Result<std::filesystem::path> fiscal_outbox_path(AppHandle& app);

// Puts on file that this job's receipt is about to be printed, before its first byte goes to the
// printer. A failure leaves nothing on record: the receipt must not be printed then.
Status record_print_begun(AppHandle& app, const std::string& job_id, const std::string& receipt_number);

// The print of this job failed: its record goes. Answers whether the file says so.
Status clear_print_begun(AppHandle& app, const std::string& job_id);

// Puts the outcome of a just printed receipt on file, in place of the record that its print had
// begun, before its first report goes out. It stays there until the report is settled
// (delivered, kept in the outbox or given up).
Status hold_printed_outcome(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                            const nlohmann::ordered_json& body);

// The held outcome, if it is this job's: a pass broken off after the print reports it rather
// than printing the job again.
std::optional<OutboxEntry> held_outcome(const std::string& job_id);

// The failure to report for this job when its print began in this run and never came to an
// outcome (the pass broke off): it is reported rather than printed again.
std::optional<OutboxEntry> interrupted_outcome(const std::string& job_id);

// Forgets the held outcome of this job, or the record that its print began, if it is this job's.
// Answers whether there was one.
bool release_printed_outcome(const std::string& job_id);

// Writes the outbox, the held outcome, the given-up results and the begun print whole. Nothing
// is written while the outbox or the given-up results cannot be trusted (a broken mutex): the
// last whole file stays.
Status save_fiscal_outbox(AppHandle& app);

// Whether the file holds what memory holds; when the last write failed, it is tried again.
Status fiscal_outbox_on_file(AppHandle& app);

// What a print cut off by the end of the program is reported and shown as.
std::string interrupted_print_text(const std::string& receipt_number);

// The monotonic time point of a wall-clock second, for ages carried over a restart.
MonoTime mono_time_of_unix(std::int64_t unix_seconds);

struct RestoredOutbox {
    // Prints that had begun when the program ended, with no outcome on file: job id and receipt
    // number.
    std::vector<std::pair<std::string, std::string>> interrupted;
    // Set when the file could not be read and was kept aside: what the staff is told of it.
    std::optional<std::string> kept_aside;
};

// Reads the file back into the outbox and the given-up results. An outcome that was held when
// the program ended becomes an outbox entry; so does a print that had begun without an outcome,
// as a failure that tells the staff to look at the printer, so that it is reported and never
// printed again by itself. A missing file changes nothing. An unreadable one is kept aside under
// a name of its own, never to be overwritten; `kept_aside` says where. When it cannot be kept
// aside, that is the failure, and nothing is written in its place until the program starts again.
Result<RestoredOutbox> restore_fiscal_outbox(AppHandle& app);

// Drops the held outcome, the begun print and what is known of the file; for tests that start
// each case afresh.
void reset_held_outcome();

}  // namespace orlenta
