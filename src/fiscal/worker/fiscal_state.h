#pragma once
// The values the fiscal job service shares between its threads: the printer lock, the update
// flag, the last print time, the live status the pages show and the wake state of the job loop.
// What became of each job is the print journal's alone (print_journal.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "util/clock.h"
#include "util/guarded.h"

namespace orlenta {

// Something the staff must look at on the printer, listed until a person dismisses it.
struct FiscalWarning {
    std::string id;
    std::optional<std::string> receipt_number;
    std::string text;
    // Read off a job's fate in the print journal, which keeps it: never written beside it.
    bool of_journal = false;
};

struct FiscalStatus {
    std::string state = "off";
    std::string message = "Drukarka nie jest skonfigurowana.";
    std::uint64_t printed_total = 0;
    std::uint64_t failed_total = 0;
    std::optional<std::string> last_number;
    std::optional<std::string> last_error;
    bool socket = false;
    std::string last_trace;
    std::vector<FiscalWarning> warnings;
};

// What a reader of a broken status answers: every text empty, no counts.
FiscalStatus empty_fiscal_status();

nlohmann::ordered_json fiscal_status_json(const FiscalStatus& s);
nlohmann::ordered_json fiscal_warnings_json(const std::vector<FiscalWarning>& warnings);

// A report waiting for the service, as the job loop sends it: read off the job's fate.
struct OutboxEntry {
    std::string job_id;
    std::string receipt_number;
    MonoTime first_failure{};
    nlohmann::ordered_json body;
    // The print attempt whose report this is: its delivery goes on record for that attempt alone.
    std::string attempt;
};

struct PrinterActivity {
    std::optional<std::chrono::steady_clock::duration> since_last_print;
    bool outbox_pending = false;
};

inline constexpr const char* UPDATE_IN_PROGRESS_TEXT = "Trwa aktualizacja integratora. Spróbuj za chwilę.";

// One user of the fiscal printer at a time; the outermost lock of the service.
std::mutex& PRINTER_LOCK();
// Raised by the install gate while it installs: printing, the printer test and the scan stand.
std::atomic<bool>& UPDATE_IN_PROGRESS();

Guarded<std::optional<MonoTime>>& LAST_PRINT_AT();
Guarded<FiscalStatus>& FISCAL_STATUS();

struct JobsPendingCell {
    Guarded<bool> pending;
    std::condition_variable cv;
};
JobsPendingCell& JOBS_PENDING();

// `now` is read from the clock of the caller's seam; every seam has the system clock in the
// program, so the times compare.
void mark_print_activity(MonoTime now);

// Sets the wake flag, then wakes every waiter. Never fails.
void wake_job_loop();
// The job loop's sleep between passes: ends when the flag is set or `limit` has gone by since
// the wait began, and clears the flag either way. Answers whether the flag ended it.
bool wait_for_jobs(std::chrono::steady_clock::duration limit);

// Sends "fiscal:status"; a failure to send is dropped.
void emit_fiscal_status(AppHandle& app, const FiscalStatus& status);

// The one way the live status changes: the change and its event happen under the status mutex,
// so events leave in the order of the changes. Every call sends one event, changed or not; on a
// broken status nothing changes and nothing is sent.
void change_fiscal_status(AppHandle& app, const std::function<void(FiscalStatus&)>& change);

// A copy of the live status, or the empty status when it is broken.
FiscalStatus fiscal_status_snapshot();

// A receipt being printed, from the moment its print is put on record until its outcome is on
// file. Ending the program waits for it: a receipt cut off in the middle would be printed again
// after the restart, or its outcome lost. Once ending has begun, no receipt begins.
class ReceiptInProgress {
public:
    // Begins a receipt unless the program is ending; `begun()` tells which.
    ReceiptInProgress();
    ~ReceiptInProgress();
    ReceiptInProgress(const ReceiptInProgress&) = delete;
    ReceiptInProgress& operator=(const ReceiptInProgress&) = delete;

    bool begun() const { return begun_; }

private:
    bool begun_ = false;
};

// Lets no further receipt begin and waits until the one being printed, if any, has its outcome
// on file. The printer's own time limits bound the wait.
void finish_receipts_before_exit();

// Whether ending has begun.
bool receipts_stopped();

// Puts every value back to its initial state; tests start each case from there.
void reset_fiscal_state();

}  // namespace orlenta
