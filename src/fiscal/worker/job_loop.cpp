#include "fiscal/worker/job_loop.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "cloud/api_client.h"
#include "cloud/cloud_platform.h"
#include "cloud/revocation.h"
#include "cloud/stored.h"
#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal/worker/job_decision.h"
#include "fiscal/worker/outbox_file.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/printer_connection.h"
#include "fiscal/worker/printing_thread.h"
#include "util/instance_lock.h"
#include "util/json_read.h"
#include "util/process_end.h"
#include "util/threads.h"

namespace orlenta {

namespace {

void set_state(AppHandle& app, const std::string& state, const std::string& message) {
    change_fiscal_status(app, [&](FiscalStatus& s) {
        s.state = state;
        s.message = message;
    });
}

void set_error(AppHandle& app, const std::string& message, bool also_last_error = false) {
    change_fiscal_status(app, [&](FiscalStatus& s) {
        s.state = "error";
        s.message = message;
        if (also_last_error) s.last_error = message;
    });
}

std::string not_delivered(const ReportError& e) { return "Wydruk poszedl, ale meldunek nie: " + e.message; }

struct SortedJobs {
    std::vector<std::string> warnings;  // of jobs given up that are listed again
    std::vector<Job> outbox;   // their outcome is reported, not printed
    std::vector<Job> settle;   // cut off with nothing to tell: settled as uncertain, then reported
    std::vector<Job> print;
};

// Each job once, by the one decision from its fate on record; a list that names one job twice
// must not print it twice: the first listing stands.
SortedJobs sort_jobs(std::vector<Job> jobs) {
    SortedJobs sorted;
    std::set<std::string> seen;
    for (auto& job : jobs) {
        if (!seen.insert(job.id).second) continue;
        const JobDecision decision = decide_listed_job(journal_fate(job.id), job.payload.receiptNumber);
        switch (decision.action) {
            case JobAction::Print: sorted.print.push_back(std::move(job)); break;
            case JobAction::Report: sorted.outbox.push_back(std::move(job)); break;
            case JobAction::SettleCutOff: sorted.settle.push_back(std::move(job)); break;
            case JobAction::Warn: sorted.warnings.push_back(decision.warning); break;
            // Neither printed nor reported until the printer's counter, or the process printing it,
            // has told what became of it.
            case JobAction::AwaitCounter:
            case JobAction::Skip: break;
        }
    }
    return sorted;
}

// Steps up to the fetch of the job list; gives the list, or nothing when the pass ends there.
std::optional<std::vector<Job>> fetch_jobs(AppHandle& app) {
    auto token = connector_token(app);
    if (!token) {
        set_error(app, token.error());
        return std::nullopt;
    }
    auto client = api_client();
    if (!client) {
        set_error(app, client.error());
        return std::nullopt;
    }
    auto reply = client->send("GET", stored_api_base_url(app) + "/v1/connector/fiscal/jobs",
                              {{"Authorization", "Bearer " + *token}}, "");
    if (!reply) {
        set_error(app, "Brak polaczenia z serwerem: " + reply.error());
        return std::nullopt;
    }
    if (reply->status >= 400) {
        handle_revoked(app, reply->body);
        set_error(app, "Serwer odmowil (" + std::to_string(reply->status) + ").");
        return std::nullopt;
    }
    auto value = reply_json(*reply);
    if (!value) {
        set_error(app, "Nieczytelna odpowiedz: " + value.error());
        return std::nullopt;
    }
    auto jobs = read_job_list(*value);
    if (!jobs) {
        set_error(app, "Nieczytelne zlecenie: " + jobs.error());
        return std::nullopt;
    }
    return std::move(*jobs);
}

// Nothing prints while the record cannot be used; damage also stays listed for the staff until a
// person has looked at the printer.
void show_journal_failure(AppHandle& app, const std::string& text) {
    set_error(app, text, true);
    if (journal_damage()) raise_fiscal_warning(app, JOURNAL_DAMAGED_WARNING, std::nullopt, text);
}

// What the record keeps of an outcome: a receipt that may have printed, or that was not printed
// under another buyer's NIP, stays listed for the staff until they mark it checked.
Status note_outcome(AppHandle& app, const Job& job, const std::string& attempt, const JobOutcome& outcome,
                    ReceiptFailure failure, const nlohmann::ordered_json& body) {
    const std::string& number = job.payload.receiptNumber;
    auto step = [&](PrintStep s, const nlohmann::ordered_json& b, const std::optional<JobWarning>& warning) -> Status {
        auto noted = journal_step(app, job.id, number, s, b, warning, attempt);
        // Shown also when the write failed: the step counts in memory meanwhile.
        if (warning) show_journal_warnings(app);
        if (!noted) return fail(noted.error());
        return {};
    };
    if (outcome) return step(PrintStep::Printed, body, std::nullopt);
    if (failure == ReceiptFailure::Uncertain)
        return step(PrintStep::Uncertain, body, job_warning(UNCERTAIN_WARNING, outcome.error()));
    if (failure == ReceiptFailure::FooterNotCleared)
        return step(PrintStep::Failed, nullptr, job_warning(FOOTER_WARNING, outcome.error()));
    return step(PrintStep::Failed, nullptr, std::nullopt);
}

// The printer cannot be opened: each job listed is reported failed once with the reason, and the
// pass ends there.
// A failure goes out only once it is on record, decided on the record as it is now: a job that
// another copy of the program has begun meanwhile is not reported failed while it prints.
void report_unopened(AppHandle& app, const std::string& text, const std::vector<Job>& jobs) {
    const auto body = job_result_body(JobOutcome(fail(text)));
    for (const auto& job : jobs) {
        // A job the record cannot hold is refused for that, with no line of its own: no copy of the
        // program can ever begin it.
        if (!journal_holds_job(job.id, job.payload.receiptNumber)) {
            (void)post_job_result(app, job.id, job_result_body(JobOutcome(fail(unrecordable_job_text(job.payload.receiptNumber)))));
            continue;
        }
        auto noted = journal_change(app, job.id, [&](const std::optional<JobFate>& fate) -> std::vector<JournalLine> {
            if (job_action(fate) != JobAction::Print) return {};
            return {journal_line(job.id, job.payload.receiptNumber, PrintStep::Failed, body, NOT_BEGUN_ATTEMPT)};
        });
        if (noted && noted->appended) (void)post_job_result(app, job.id, body);
    }
    set_error(app, text, true);
}

// A job whose line the record cannot hold: refused as its own fault, reported failed with why (no
// copy of the program can ever claim it), and the jobs after it go on.
void refuse_unrecordable(AppHandle& app, const Job& job, const FiscalJobDeps& deps) {
    const std::string text = unrecordable_job_text(job.payload.receiptNumber);
    change_fiscal_status(app, [&](FiscalStatus& s) {
        ++s.failed_total;
        s.last_error = text;
    });
    (void)send_job_result(app, job.id, job_result_body(JobOutcome(fail(text))), *deps.report_clock);
}

// Prints the jobs one after the other; answers whether every outcome was reported. A link that
// dropped during a receipt is opened again before the next one, or the jobs left go as when the
// printer cannot be opened.
bool print_jobs(AppHandle& app, std::unique_ptr<FiscalPrinter>& driver, const FiscalConfig& config,
                const std::vector<Job>& jobs, const FiscalJobDeps& deps) {
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        const Job& job = *it;
        if (driver->link_lost()) {
            driver.reset();
            // A printer that dropped the link is often back a moment later (a cable pulled and
            // put back, a USB printer found again): a few tries before the jobs left fail.
            auto again = open_again([&] { return deps.open_printer(app, config, true); }, *deps.link_clock);
            if (!again) {
                report_unopened(app, again.error(), {it, jobs.end()});
                return false;
            }
            if (!*again) return false;
            driver = std::move(*again);
        }
        FiscalPrinter& printer = *driver;
        const std::string& number = job.payload.receiptNumber;
        std::optional<JobOutcome> outcome;
        ReceiptFailure failure = ReceiptFailure::Plain;
        nlohmann::ordered_json body;
        Status noted;
        std::string printed_attempt;
        {
            ReceiptInProgress receipt;
            // The program is ending: the jobs not yet begun wait at the service for its next start.
            if (!receipt.begun()) return false;
            // The printer's receipt counter goes on record with the print: it settles an end the
            // printer does not confirm, and a print that the end of the program cuts off.
            const std::optional<CounterReading> counter = printer.read_receipt_counter();
            // On record before the first byte goes out, for good: whatever happens from here on,
            // this job is never printed again by itself. Decided on the record as it is now.
            auto claim = journal_claim_print(app, job.id, number, counter);
            if (!claim) {
                set_error(app, claim.error(), true);
                return false;
            }
            // Another copy of the program began it meanwhile: the job is answered when listed again.
            if (*claim == PrintClaim::OnRecord) continue;
            if (*claim == PrintClaim::Unrecordable) {
                refuse_unrecordable(app, job, deps);
                continue;
            }
            // The attempt this print is: every later line of it names it.
            const std::string attempt = journal_own_print(job.id).value_or(std::string());
            set_state(app, "printing", "Drukuje paragon " + number);
            mark_print_activity(cloud_platform().clock->now());
            // A cancel after the reading makes it void: the reading taken again goes on record.
            printer.set_counter_note([&](const std::optional<CounterReading>& r) -> Status {
                if (auto noted = journal_counter_read_again(app, job.id, number, r); !noted) return fail(noted.error());
                return {};
            });
            try {
                outcome = printer.print_receipt(job.payload, config.cashier, config.print_buyer);
                printer.set_counter_note({});
            } catch (...) {
                printer.set_counter_note({});
                // Broken off in this run: it may have printed. On record so, it is never taken for
                // a print that the end of the program cut off, nor printed again.
                const std::string text = interrupted_print_text(number);
                (void)journal_step(app, job.id, number, PrintStep::Uncertain, job_result_body(JobOutcome(fail(text))),
                                   job_warning(CUT_OFF_WARNING, text), attempt);
                show_journal_warnings(app);
                throw;
            }
            mark_print_activity(cloud_platform().clock->now());
            failure = printer.last_failure();
            const std::string trace = printer.trace();
            change_fiscal_status(app, [&](FiscalStatus& s) { s.last_trace = trace; });
            change_fiscal_status(app, [&](FiscalStatus& s) {
                if (*outcome) {
                    ++s.printed_total;
                    s.last_number = (*outcome)->number;
                    s.last_error.reset();
                } else {
                    ++s.failed_total;
                    s.last_error = outcome->error();
                }
            });
            body = job_result_body(*outcome);
            // On record before anyone is told of it: whatever happens to this process from here
            // on, the receipt is not printed again.
            noted = note_outcome(app, job, attempt, *outcome, failure, body);
            printed_attempt = attempt;
        }
        // A printed receipt's report, or one that may have printed, is kept until it is settled.
        const bool kept = *outcome || failure == ReceiptFailure::Uncertain;
        const auto sent = send_job_result(app, job.id, body, *deps.report_clock);
        bool reported = true;
        if (sent) {
            if (kept) note_report_delivered(app, job.id, printed_attempt);
        } else {
            reported = false;
            const ReportError& e = sent.error();
            if (*outcome && e.permanent_refusal()) {
                note_report_given_up(app, job.id, number, printed_attempt);
                set_error(app, given_up_text(job.id, number, e.message), true);
            } else {
                if (kept) note_report_undelivered(app, job.id, number, body, printed_attempt);
                set_error(app, not_delivered(e));
            }
        }
        // Until the record holds what is known, a crash could print a receipt again: no further
        // receipt goes out before the write succeeds.
        if (!noted) {
            set_error(app, *outcome ? "Paragon " + number + " wydrukowany. " + noted.error() : noted.error(), true);
            return false;
        }
        if (!reported) return false;
        // Between two receipts nothing is under way: a page's change waits no longer.
        serve_printing_thread_changes();
    }
    return true;
}

// A print cut off that nothing can settle: it may have printed. It is put on record as uncertain,
// reported as such, and listed for the staff to check.
// Only a print still cut off on the record as it is now is settled so: never over an outcome
// another copy wrote meanwhile.
void cut_off_uncertain(AppHandle& app, const CutOffPrint& f) {
    const std::string text = interrupted_print_text(f.receipt_number);
    auto noted = journal_step(app, f.job_id, f.receipt_number, PrintStep::Uncertain, job_result_body(JobOutcome(fail(text))),
                              job_warning(CUT_OFF_WARNING, text), f.attempt);
    if (noted && !*noted) return;
    set_error(app, text, true);
    show_journal_warnings(app);
}

// The printer's counter, read at the first open after a print was cut off: unchanged since the
// print began, nothing was printed, and the job prints as if it had never begun (a receipt left
// open is cancelled before the next one); any other number leaves it uncertain.
void settle_cut_off_prints(AppHandle& app, FiscalPrinter& printer) {
    std::vector<CutOffPrint> waiting;
    for (const auto& f : journal_cut_off())
        if (f.counter_before) waiting.push_back(cut_off_print_of(f));
    if (waiting.empty()) return;
    // Read before anything is cancelled: a printer may count the receipt left open once cancelled.
    const CounterNow now = printer.read_counter_now();
    for (const auto& f : waiting) {
        const EndVerdict verdict = judge_cut_off({*f.counter_before, f.counter_field, f.printer_id}, now.trust, now.reading);
        if (verdict.outcome == EndOutcome::Uncertain) {
            cut_off_uncertain(app, f);
            continue;
        }
        // Another copy may have settled it meanwhile: then its word stands.
        if (verdict.outcome == EndOutcome::Printed) {
            PrintedReceipt printed{{}, verdict.number};
            (void)journal_step(app, f.job_id, f.receipt_number, PrintStep::Printed, job_result_body(JobOutcome(printed)),
                               std::nullopt, f.attempt);
        } else {
            (void)journal_step(app, f.job_id, f.receipt_number, PrintStep::Failed, nullptr, std::nullopt, f.attempt);
        }
    }
}

// What the record says at a start, or once a fresh one took a damaged one's place: what an older
// program kept in its outcome file is taken in, and a print that the end of the program cut off
// without the printer's counter on record is settled as uncertain; one with it waits for the
// printer to be opened.
// Answers whether printing may go on: an outcome file of an older program that cannot be read
// may hold a print under way, so nothing prints until a person has looked.
bool take_up_old_outbox(AppHandle& app) {
    auto imported = import_fiscal_outbox(app);
    if (!imported) {
        set_error(app, imported.error(), true);
        return false;
    }
    if (imported->unreadable) {
        set_error(app, *imported->unreadable, true);
        raise_fiscal_warning(app, OUTBOX_DAMAGED_WARNING, std::nullopt, *imported->unreadable);
        return false;
    }
    return true;
}

// What the program does while nothing has gone wrong, before a pass tells more: it is not
// waiting for a printer it has.
std::pair<std::string, std::string> ready_status(AppHandle& app) {
    if (!load_stored(app).connector_id) return {"unpaired", "Komputer nie jest sparowany z lecznica."};
    if (load_fiscal_config(app).model == "none") return {"off", "Drukarka wylaczona w ustawieniach."};
    if (journal_reports_waiting()) return {"idle", SENDING_WAITING_RESULTS};
    return {"idle", WAITING_FOR_JOBS};
}

// What the status says from the start until the first pass has told more.
void show_status_at_start(AppHandle& app) {
    if (fiscal_status_snapshot().state == "error") return;
    const auto [state, message] = ready_status(app);
    set_state(app, state, message);
}

// Once a person's check has ended the record's damage, the status no longer says it stands: the
// damage's text leaves the message and the last error, and the status says what the program does.
void clear_journal_failure(AppHandle& app, const std::string& damage, std::size_t left_out) {
    const auto [state, message] = ready_status(app);
    change_fiscal_status(app, [&](FiscalStatus& s) {
        if (s.last_error == damage) s.last_error.reset();
        if (s.message == damage) {
            s.state = state;
            s.message = message;
        }
        if (left_out > 0)
            s.last_error = "Nowy dziennik paragonow nie zmiescil historii " + std::to_string(left_out) +
                           " najstarszych zlecen; zostala w uszkodzonym pliku zachowanym obok.";
    });
}

// The text of the damage warning the status lists, if it lists one.
std::optional<std::string> damage_shown() {
    for (const auto& w : fiscal_status_snapshot().warnings)
        if (w.id == JOURNAL_DAMAGED_WARNING) return w.text;
    return std::nullopt;
}

void take_up_journal(AppHandle& app) {
    if (!take_up_old_outbox(app)) return;
    for (const auto& f : journal_cut_off())
        if (!f.counter_before) cut_off_uncertain(app, cut_off_print_of(f));
}

}  // namespace

Result<std::vector<Job>> read_job_list(const JsonValue& reply) {
    if (!reply.is_object()) return std::vector<Job>{};
    // Of a key given twice the last one counts, as for every other key of the reply.
    const JsonValue* items = nullptr;
    for (const auto& [key, value] : reply.members())
        if (key == "items") items = &value;
    if (!items) return std::vector<Job>{};
    if (!items->is_array()) return fail(jr::invalid_type(*items, "a sequence"));
    std::vector<Job> jobs;
    jobs.reserve(items->items().size());
    for (const auto& item : items->items()) {
        auto job = read_job(item);
        if (!job) return fail(job.error());
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

void fiscal_job_pass(AppHandle& app, const FiscalJobDeps& deps) {
    std::unique_lock printer_lock(PRINTER_LOCK());
    // A page's change that waits goes first, and one that came during the pass is made before the
    // printer lock goes: both while no receipt is under way.
    serve_printing_thread_changes();
    struct ServeAtEnd {
        ~ServeAtEnd() { serve_printing_thread_changes(); }
    } serve_at_end;
    // Declared after the lock, so the link closes before another user may take the printer.
    std::unique_ptr<FiscalPrinter> printer;
    if (UPDATE_IN_PROGRESS().load()) return;
    // Every pass heeds the record first, whatever ends it early: a damage another copy put on
    // record gets what this copy knows, and a person's check there waits for it.
    (void)print_journal_ready(app);
    // A lock file deleted or replaced while the program runs lets a second copy start: this one
    // prints only while it holds the lock the name stands for.
    if (auto lock = instance_lock_intact(); !lock) {
        set_error(app, lock.error(), true);
        return;
    }

    if (!load_stored(app).connector_id) {
        for (const auto& entry : outbox_copy()) abandon_result(app, entry, NOT_PAIRED_REASON);
        set_state(app, "unpaired", "Komputer nie jest sparowany z lecznica.");
        return;
    }
    const FiscalConfig config = deps.load_config(app);
    if (config.model == "none") {
        flush_outbox(app);
        set_state(app, "off", "Drukarka wylaczona w ustawieniach.");
        return;
    }
    flush_outbox(app);

    auto jobs = fetch_jobs(app);
    if (!jobs) return;
    // Without the record, which jobs were printed before is not known: nothing is printed.
    auto journal = print_journal_ready(app);
    // The warnings as the record has them now, another copy's steps included.
    show_journal_warnings(app);
    if (!journal) {
        show_journal_failure(app, journal.error());
        return;
    }
    // A damage this copy showed that a person's check in another copy ended: it stands no more.
    if (auto shown = damage_shown(); shown && !journal_damage()) {
        clear_journal_failure(app, *shown, 0);
        (void)dismiss_fiscal_warning(app, JOURNAL_DAMAGED_WARNING);
    }
    keep_program_time(app);
    if (!take_up_old_outbox(app)) return;
    // Opened once, when a cut-off print waits for the printer's counter or a receipt is to print.
    std::optional<OpenedPrinter> opened;
    auto open = [&]() -> OpenedPrinter& {
        if (!opened) opened = deps.open_printer(app, config, true);
        return *opened;
    };
    const auto cut_off = journal_cut_off();
    if (std::any_of(cut_off.begin(), cut_off.end(), [](const JobFate& f) { return f.counter_before.has_value(); }))
        if (auto& o = open(); o && *o) settle_cut_off_prints(app, **o);
    SortedJobs sorted = sort_jobs(std::move(*jobs));

    const bool warning = !sorted.warnings.empty();
    if (warning) set_error(app, sorted.warnings.front(), true);

    for (const auto& job : sorted.settle)
        if (auto f = journal_fate(job.id); f && f->cut_off()) cut_off_uncertain(app, cut_off_print_of(*f));
    sorted.outbox.insert(sorted.outbox.end(), sorted.settle.begin(), sorted.settle.end());
    for (const auto& job : sorted.outbox) {
        // What the record says now: the fate may have moved on since the jobs were sorted.
        const auto fate = journal_fate(job.id);
        if (!fate || !fate->has_report()) continue;
        const OutboxEntry entry = outbox_entry_of(*fate);
        const auto sent = send_job_result(app, job.id, entry.body, *deps.report_clock);
        if (!settle_outbox_entry(app, entry, sent)) {
            set_error(app, not_delivered(sent.error()));
            return;
        }
    }

    if (sorted.print.empty()) {
        if (!warning) set_state(app, "idle", "Gotowa. Brak paragonow do wydruku.");
        return;
    }

    if (auto& o = open(); !o) {
        report_unopened(app, o.error(), sorted.print);
        return;
    }
    printer = std::move(*open());
    if (!printer) return;

    if (print_jobs(app, printer, config, sorted.print, deps) && !warning) set_state(app, "idle", "Gotowa.");
}

void fiscal_job_loop(AppHandle& app, const FiscalJobDeps& deps, const std::function<void(std::chrono::seconds)>& wait,
                     Clock& clock) {
    // From here on this thread makes every change of a job's fate, a page's too.
    struct Serving {
        Serving() { note_printing_thread_runs(true); }
        ~Serving() { note_printing_thread_runs(false); }
    } serving;
    for (;;) {
        const MonoTime began = clock.now();
        try {
            fiscal_job_pass(app, deps);
        } catch (...) {
            // A pass that broke off is retried by the next one, like any other failure.
        }
        wait(JOB_LOOP_WAIT);
        // A service that pushes without end must not get a job-list request for every push: wakes
        // that come meanwhile wait in the flag for the pass after this pause.
        if (const auto since = clock.now() - began; since < JOB_LOOP_MIN_INTERVAL)
            clock.sleep(JOB_LOOP_MIN_INTERVAL - since);
    }
}

void fiscal_job_loop(AppHandlePtr app) {
    fiscal_job_loop(*app, default_fiscal_job_deps(), [](std::chrono::seconds limit) { wait_for_jobs(limit); });
}

void restore_fiscal_outbox_at_start(AppHandle& app) {
    // Nothing prints before the job thread runs; the printer lock makes this start the one
    // writer of the record meanwhile, a page's change included.
    std::lock_guard printer(PRINTER_LOCK());
    restore_fiscal_warnings(app);
    // A damage warning kept from an earlier run is part of the record, whatever the note says.
    if (auto kept = damage_shown()) note_journal_damage(app, *kept);
    auto ready = print_journal_ready(app);
    show_journal_warnings(app);
    if (!ready) {
        show_journal_failure(app, ready.error());
        return;
    }
    take_up_journal(app);
    show_status_at_start(app);
}

Status fiscal_warning_checked(AppHandle& app, const std::string& id) {
    // The fates change on the thread that prints, never beside a print under way.
    return on_printing_thread([&]() -> Status {
        if (id == JOURNAL_DAMAGED_WARNING) {
            // The person has looked at the printer: printing goes on with a fresh record, which
            // keeps every line of the damaged one that could be read.
            const std::string damage = journal_damage().value_or("");
            auto fresh = start_fresh_journal(app);
            if (!fresh) {
                // What the check found stands in the warning's text, on the page at once.
                if (auto stands = journal_damage()) show_journal_failure(app, *stands);
                return fail(fresh.error());
            }
            clear_journal_failure(app, damage, fresh->left_out);
            take_up_journal(app);
            show_journal_warnings(app);
        } else if (id == OUTBOX_DAMAGED_WARNING) {
            // The person has looked: the unreadable file is kept aside, and printing goes on.
            if (auto aside = set_aside_fiscal_outbox(app); !aside) return aside;
        } else if (auto job = job_of_warning(id)) {
            // The check is a step of the job's fate: it holds for every copy and every start.
            auto checked = journal_check_warnings(app, *job, id.substr(0, id.find(':')));
            show_journal_warnings(app);
            if (!checked) return fail(checked.error());
        }
        // A warning of the same id that an earlier version kept in the file goes with it.
        return dismiss_fiscal_warning(app, id);
    });
}

void finish_fiscal_work_at_end(const AppHandlePtr& app) {
    static std::once_flag once;
    std::call_once(once, [app] {
        before_process_end(finish_receipts_before_exit);
        before_process_end([app] { journal_step_at_end(*app); });
    });
}

void start_fiscal_threads(const AppHandlePtr& app, const ThreadStart& start) {
    // The program's end waits for a receipt being printed, whatever ends it.
    finish_fiscal_work_at_end(app);

    if (auto jobs = start(8 * MIB, "fiscal-jobs", [app] { fiscal_job_loop(app); }); !jobs)
        set_error(*app, "Nie moge uruchomic watku paragonow: " + jobs.error(), true);
}

}  // namespace orlenta
