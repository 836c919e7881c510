/*
 * Maps the name of a page command to the code that performs it and sees that its outcome goes back
 * through the invocation's reply handle. dispatch_command looks the name up in one static table; a
 * Sync arm runs on the calling thread, while a Task arm takes the invocation with it to the
 * blocking pool. Inside an arm the usual path is to read the arguments, answer at once if one is
 * bad, then hand the work to run_job, which folds a failed job and an error returned by the work
 * into one Result. Lambdas given to run_job may capture locals by reference, because it returns
 * only with the job's outcome; work spawned on the pool must own what it uses.
 */
#include "lib/dispatch.h"

#include <vector>

#include "cloud/cloud_status.h"
#include "cloud/credential_store.h"
#include "cloud/pairing.h"
#include "cloud/upload.h"
#include "commands/database.h"
#include "commands/extraction.h"
#include "commands/fiscal_settings.h"
#include "commands/records.h"
#include "commands/scan_network.h"
#include "commands/test_print.h"
#include "commands/update_commands.h"
#include "fiscal/network/network_scan.h"
#include "fiscal/serial/serial_ports.h"
#include "fiscal/worker/fiscal_config.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal/worker/job_loop.h"
#include "lib/windows.h"
#include "update/update_status.h"
#include "util/blocking_pool.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

using Json = nlohmann::ordered_json;

// Only builds the text; dispatch_command itself answers nothing for an unknown name. The name
// comes from the page, so it goes through cut_text before it is put in the message.
std::string command_not_found(std::string_view name) { return "Command " + cut_text(name) + " not found"; }

// Two kinds of failure come out of here as one error type. A job that itself broke down gets the
// prefix, so a failure text "x" under THREAD_FAILED reads "Blad watku: x"; an error the job
// returned in the normal way keeps its own text, with no prefix.
Result<Json> run_job(std::string_view failure_prefix, const std::function<Result<Json>()>& job) {
    auto outcome = run_blocking_job(job);
    if (auto* failure = std::get_if<JobFailure>(&outcome)) return fail(std::string(failure_prefix) + failure->text);
    // With JobFailure ruled out above, the outcome holds the job's own Result, which may still be
    // an error. It is moved out, so a large JSON answer is not copied.
    return std::get<Result<Json>>(std::move(outcome));
}

// Blocks the calling thread until the job is over, so it belongs in Task arms or in work already
// on the pool, not directly in a Sync arm.
void answer_job(const Invocation& inv, std::string_view failure_prefix, const std::function<Result<Json>()>& job) {
    inv.reply.answer(run_job(failure_prefix, job));
}

namespace {

// A synchronous arm: reads the arguments, works, answers.
Route sync(std::string_view name, std::function<void(Invocation&)> arm) { return Route{name, Runs::Sync, std::move(arm)}; }

// A task arm: everything it does happens in its task on the runtime.
Route task(std::string_view name, std::function<void(Invocation&)> arm) { return Route{name, Runs::Task, std::move(arm)}; }

// The answer of the three status commands, from one blocking job.
Result<Json> cloud_status_snapshot(AppHandle& app, StatusAfter after = StatusAfter::Query) {
    // The references to app and after stay good because run_job does not return before the job has
    // ended. The default, Query, is for a plain question; commands that have just altered the
    // cloud settings pass Change.
    return run_job(THREAD_FAILED, [&]() -> Result<Json> {
        auto status = read_cloud_status(app, after);
        if (!status) return fail(status.error());
        return serialize_cloud_status(*status);
    });
}

// A synchronous command whose work talks to the database server: its argument is read at once,
// but the work runs on the blocking pool, because a slow or silent server must never hold the
// window thread (and with it every window and the tray). The reply handle answers from there.
std::function<void(Invocation&)> database_arm(Result<Json> (*work)(const ConnConfig&)) {
    // The returned arm outlives this call inside the route table, so the plain function pointer is
    // captured by value.
    return [work](Invocation& inv) {
        auto conn = conn_config_arg(inv);
        // A bad argument is answered here on the calling thread, and no pool job is started for
        // it.
        if (!conn) return inv.reply.err(conn.error());
        // The invocation belongs to dispatch_command and is gone once this arm returns, which
        // happens before the work is done. The closure therefore takes its own copy of the reply
        // handle and moves the connection settings in; capturing inv by reference would leave it
        // dangling.
        BlockingPool::global().spawn([reply = inv.reply, conn = std::move(*conn), work] {
            reply.answer(run_job(THREAD_FAILED, [&] { return work(conn); }));
        });
    };
}

// Wraps the plain text of test_connection as a JSON string, giving it the signature that
// database_arm expects; count_entities has that signature already.
Result<Json> connection_test_answer(const ConnConfig& conn) {
    auto text = test_connection(conn);
    if (!text) return fail(text.error());
    return Json(*text);
}

const std::vector<Route>& routes() {
    // Built once, on the first call, and kept until the process ends, so references and spans to
    // it stay valid. The names are views of string literals and need no storage of their own. A
    // new command needs one entry here, under a name not yet taken, since the lookup stops at the
    // first match.
    static const std::vector<Route> table = {
        sync("tessavo_detected", [](Invocation& inv) { inv.reply.ok(installation_check()); }),
        task("autodetect",
             [](Invocation& inv) {
                 // Detection reports no error of its own here, so the only failure this command
                 // can answer is that of the job.
                 answer_job(inv, THREAD_FAILED, [] { return Result<Json>(detect_database().to_json()); });
             }),
        sync("test_connection", database_arm(connection_test_answer)),
        sync("count_entities", database_arm(count_entities)),
        task("run_extraction",
             [](Invocation& inv) {
                 auto cfg = read_arg(inv, "cfg", read_extract_config);
                 // The argument is checked before the job starts, so a malformed configuration is
                 // answered with the reader's text and without the thread failure prefix.
                 if (!cfg) return inv.reply.err(cfg.error());
                 answer_job(inv, THREAD_FAILED, [&]() -> Result<Json> {
                     auto report = run_extraction_job(*inv.app, *cfg);
                     if (!report) return fail(report.error());
                     return report->to_json();
                 });
             }),
        task("open_settings",
             [](Invocation& inv) {
                 auto st = open_settings(*inv.app);
                 // Success carries no data, so the page gets JSON null.
                 st ? inv.reply.ok(nullptr) : inv.reply.err(st.error());
             }),
        task("cloud_status", [](Invocation& inv) { inv.reply.answer(cloud_status_snapshot(*inv.app)); }),
        task("cloud_set_api_url",
             [](Invocation& inv) {
                 auto url = read_arg(inv, "url", jr::text);
                 if (!url) return inv.reply.err(url.error());
                 // Checked and saved within the task: a small file, no request.
                 if (auto saved = set_api_url(*inv.app, *url); !saved) return inv.reply.err(saved.error());
                 // Saved: the status that follows waits for no keyring (its unlock prompt open,
                 // say), and tells why it checked nothing instead of failing.
                 ShortKeyringWait short_wait;
                 inv.reply.answer(cloud_status_snapshot(*inv.app, StatusAfter::Change));
             }),
        task("cloud_pair_with_code",
             [](Invocation& inv) {
                 auto code = read_arg(inv, "code", jr::text);
                 if (!code) return inv.reply.err(code.error());
                 answer_job(inv, THREAD_FAILED, [&]() -> Result<Json> {
                     auto identity = enroll_with_code(*inv.app, *code);
                     if (!identity) return fail(identity.error());
                     return identity_to_json(*identity);
                 });
             }),
        task("cloud_request_pairing",
             [](Invocation& inv) {
                 answer_job(inv, THREAD_FAILED, [&]() -> Result<Json> {
                     auto code = request_pairing(*inv.app);
                     if (!code) return fail(code.error());
                     return pairing_code_to_json(*code);
                 });
             }),
        task("cloud_poll_pairing",
             [](Invocation& inv) {
                 answer_job(inv, THREAD_FAILED, [&]() -> Result<Json> {
                     auto answer = poll_pairing(*inv.app);
                     if (!answer) return fail(answer.error());
                     return poll_answer_to_json(*answer);
                 });
             }),
        task("cloud_unpair",
             [](Invocation& inv) {
                 // Two jobs in a row: the status is read only after the unpairing job has
                 // finished, so the answer describes the state after it. The job always returns
                 // null, so an error here can only mean that the job itself failed.
                 auto done = run_job(THREAD_FAILED, [&]() -> Result<Json> {
                     unpair_device(*inv.app);
                     return Json(nullptr);
                 });
                 if (!done) return inv.reply.err(done.error());
                 inv.reply.answer(cloud_status_snapshot(*inv.app, StatusAfter::Change));
             }),
        task("cloud_upload",
             [](Invocation& inv) {
                 auto dir = read_arg(inv, "dir", jr::path_text);
                 if (!dir) return inv.reply.err(dir.error());
                 answer_job(inv, THREAD_FAILED, [&]() -> Result<Json> {
                     auto result = upload_package(*inv.app, *dir);
                     if (!result) return fail(result.error());
                     return result->to_json();
                 });
             }),
        sync("fiscal_ports", [](Invocation& inv) { inv.reply.ok(port_names_json(list_serial_ports())); }),
        sync("fiscal_detect", [](Invocation& inv) { inv.reply.ok(detected_printers_json(detect_printers())); }),
        task("fiscal_scan_network",
             [](Invocation& inv) {
                 auto port = read_arg(inv, "port", jr::u16);
                 if (!port) return inv.reply.err(port.error());
                 // Uses its own prefix, so a broken-off search reads "Wyszukiwanie przerwane: "
                 // and then the cause, instead of the general thread text.
                 answer_job(inv, SEARCH_ABORTED, [&]() -> Result<Json> {
                     auto result = scan_network_task(*port);
                     if (!result) return fail(result.error());
                     return network_scan_result_json(*result);
                 });
             }),
        sync("fiscal_config_get", [](Invocation& inv) { inv.reply.ok(fiscal_config_get(*inv.app)); }),
        sync("fiscal_config_set",
             [](Invocation& inv) {
                 auto config = fiscal_config_arg(inv);
                 if (!config) return inv.reply.err(config.error());
                 inv.reply.answer(fiscal_config_set(*inv.app, *config));
             }),
        sync("fiscal_status", [](Invocation& inv) { inv.reply.ok(fiscal_status_json(fiscal_status_snapshot())); }),
        task("fiscal_dismiss_warning",
             [](Invocation& inv) {
                 auto id = read_arg(inv, "id", jr::text);
                 if (!id) return inv.reply.err(id.error());
                 // A file is written: on the blocking pool, never on the window thread.
                 answer_job(inv, THREAD_FAILED, [&]() -> Result<Json> {
                     // On success the answer is a fresh fiscal status, taken after the dismissal,
                     // so the page can redraw without a second command.
                     if (auto done = fiscal_warning_checked(*inv.app, *id); !done) return fail(done.error());
                     return fiscal_status_json(fiscal_status_snapshot());
                 });
             }),
        task("fiscal_test_print",
             [](Invocation& inv) {
                 auto config = fiscal_config_arg(inv);
                 if (!config) return inv.reply.err(config.error());
                 // Validated before the job, so settings that cannot be used never reach the test
                 // print and the validation text arrives without the CHECK_ABORTED prefix.
                 if (auto valid = validate_fiscal_config(*config); !valid) return inv.reply.err(valid.error());
                 answer_job(inv, CHECK_ABORTED, [&]() -> Result<Json> {
                     auto text = fiscal_test_print_task(*inv.app, *config);
                     if (!text) return fail(text.error());
                     return Json(*text);
                 });
             }),
        sync("update_status",
             [](Invocation& inv) { inv.reply.ok(update_status_json(update_status_snapshot(*inv.app))); }),
        task("update_check_now",
             [](Invocation& inv) {
                 // The check's outcome is in the status; the command fails only when it could not run.
                 answer_job(inv, "", [&]() -> Result<Json> {
                     // The empty prefix above leaves a job failure text as it is. False from the
                     // check becomes the CHECK_ALREADY_RUNNING error; otherwise the status is read
                     // after the check has returned and so includes its outcome.
                     if (!check_now_blocking(inv.app)) return fail(std::string(CHECK_ALREADY_RUNNING));
                     return update_status_json(update_status_snapshot(*inv.app));
                 });
             }),
        task("update_restart_now",
             [](Invocation& inv) {
                 // A successful install ends the process, so only a refusal or a failure answers.
                 answer_job(inv, "", [&]() -> Result<Json> {
                     if (auto done = restart_now_blocking(inv.app); !done) return fail(done.error());
                     return Json(nullptr);
                 });
             }),
    };
    return table;
}

}  // namespace

// The span views the static table, so callers may keep it for the life of the process.
std::span<const Route> route_table() { return routes(); }

// True means that the name was found and its arm was run or queued, not that the command succeeded
// or has already answered.
bool dispatch_command(Invocation inv) {
    for (const Route& r : routes()) {
        // The whole name must match exactly, including case. This comparison also comes before the
        // move below, and the function returns right after that move, so the emptied invocation is
        // never looked at again.
        if (r.name != inv.name) continue;
        if (r.runs == Runs::Sync) {
            r.arm(inv);
        } else {
            // Detached: nobody waits for the task; it answers by itself.
            BlockingPool::global().spawn([arm = r.arm, inv = std::move(inv)]() mutable {
                // A person at a page asked: the keyring may ask them to unlock it sooner.
                PersonAsking person;
                // The arm takes a non-const reference, hence the mutable lambda that owns the
                // invocation. The PersonAsking object above must stay in scope until this call
                // returns.
                arm(inv);
            });
        }
        return true;
    }
    return false;
}

}  // namespace orlenta
