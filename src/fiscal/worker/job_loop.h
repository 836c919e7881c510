#pragma once
// The fiscal job thread: in passes, each holding the printer lock from start to end, it sends
// the outbox again, fetches the pending print jobs, prints them one after the other and reports
// each outcome, keeping the fiscal status up to date; between passes it sleeps until woken or
// 30 seconds have gone by.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fiscal/worker/fiscal_config.h"
#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/worker/job_results.h"
#include "fiscal/drivers/receipt.h"
#include "host/app_handle.h"
#include "util/clock.h"
#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

inline constexpr std::chrono::seconds JOB_LOOP_WAIT{30};
// However many wakes come, passes (each asks for the job list) begin at most this often.
inline constexpr std::chrono::seconds JOB_LOOP_MIN_INTERVAL{2};

// An open driver, nullptr for the model "none", or the reason the printer cannot be opened.
using OpenedPrinter = Result<std::unique_ptr<FiscalPrinter>>;

// What a pass takes from outside, so that a test can put a simulator and a quick clock in.
struct FiscalJobDeps {
    std::function<FiscalConfig(AppHandle&)> load_config;
    std::function<OpenedPrinter(AppHandle&, const FiscalConfig&, bool follow_port)> open_printer;
    // The clock the pauses between a report's attempts are slept on.
    Clock* report_clock = &system_clock();
    // The clock the pauses between attempts to open a dropped link again are slept on.
    Clock* link_clock = &system_clock();
};

// The settings file, the configured printer and the system clock.
FiscalJobDeps default_fiscal_job_deps();

// The job list of a reply: the value of `items` when the reply is an object that has it, else an
// empty list. One job that cannot be read refuses the whole list.
Result<std::vector<Job>> read_job_list(const JsonValue& reply);

// What the status says after a start, until the first pass tells more.
inline constexpr const char* SENDING_WAITING_RESULTS = "Wysylam do serwera wyniki paragonow, ktore na to czekaja.";
inline constexpr const char* WAITING_FOR_JOBS = "Gotowa. Czekam na zlecenia paragonow.";

// One pass.
void fiscal_job_pass(AppHandle& app, const FiscalJobDeps& deps);

// Passes for ever, `wait` between them; a pass begins no sooner than JOB_LOOP_MIN_INTERVAL on
// `clock` after the one before began.
[[noreturn]] void fiscal_job_loop(AppHandle& app, const FiscalJobDeps& deps,
                                  const std::function<void(std::chrono::seconds)>& wait,
                                  Clock& clock = system_clock());

// The loop as the fiscal job thread runs it: real settings, printer and waits on the wake state.
[[noreturn]] void fiscal_job_loop(AppHandlePtr app);

// Reads the record of every job's fate back from disk before anything may print or install. What
// could not be read, and a receipt whose print was cut off by the end of the program, go into the
// status and the warnings.
void restore_fiscal_outbox_at_start(AppHandle& app);

// A person marks a warning checked on the settings page. For a damaged record that means printing
// goes on with a fresh one; the warning stays when that cannot be made. The change is made on the
// thread that prints, and this waits for its answer.
Status fiscal_warning_checked(AppHandle& app, const std::string& id);

// How a thread is started: stack size, name, body; the system's text when it cannot be.
using ThreadStart = std::function<Status(std::size_t, const std::string&, std::function<void()>)>;

// From here on, whatever ends the program but a kill waits for a receipt being printed, and then
// takes a last step of the record (journal_step_at_end). Once, however often it is called.
void finish_fiscal_work_at_end(const AppHandlePtr& app);

// Starts the fiscal job thread; when it cannot start, the status says so. From here on, the end
// of the program waits for a receipt being printed.
void start_fiscal_threads(const AppHandlePtr& app, const ThreadStart& start);

}  // namespace orlenta
