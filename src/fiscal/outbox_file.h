#pragma once
// The outcomes of printed receipts kept on disk, so that quitting, a crash or a power cut never
// loses one: the outbox, the outcome whose first report is under way, and the given-up results
// live in fiscal_outbox.json in the configuration folder, written whole after every change and
// read back at start. A job whose outcome is on file is never printed again.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fiscal/fiscal_state.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_OUTBOX_FILE = "fiscal_outbox.json";

Result<std::filesystem::path> fiscal_outbox_path(AppHandle& app);

// Puts the outcome of a just printed receipt on file before its first report goes out. It stays
// there until the report is settled (delivered, kept in the outbox or given up).
Status hold_printed_outcome(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                            const nlohmann::ordered_json& body);

// The held outcome, if it is this job's: a pass broken off after the print reports it rather
// than printing the job again.
std::optional<OutboxEntry> held_outcome(const std::string& job_id);

// Forgets the held outcome of this job, if it is the one held. Answers whether it was.
bool release_printed_outcome(const std::string& job_id);

// Writes the outbox, the held outcome and the given-up results whole. Nothing is written while
// the outbox or the given-up results cannot be trusted (a broken mutex): the last whole file stays.
Status save_fiscal_outbox(AppHandle& app);

// Reads the file back into the outbox and the given-up results; an outcome that was held when
// the program ended becomes an outbox entry. A missing file changes nothing; an unreadable one
// gives its reason.
Status restore_fiscal_outbox(AppHandle& app);

// Drops the held outcome; for tests that start each case afresh.
void reset_held_outcome();

}  // namespace orlenta
