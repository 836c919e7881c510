#include "fiscal/worker/job_loop.h"

#include <mutex>
#include <set>

#include "cloud/api_client.h"
#include "cloud/cloud_platform.h"
#include "cloud/revocation.h"
#include "cloud/stored.h"
#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal/worker/outbox_file.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/push_channel.h"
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
    std::vector<std::string> returned;  // receipt numbers recorded as given up
    std::vector<std::pair<Job, OutboxEntry>> outbox;
    std::vector<Job> print;
};

// What the journal keeps of a job whose print began here: its outcome to report again, never a
// second print. A job refused before it could print is not kept: it may be printed again.
std::optional<OutboxEntry> kept_outcome(const std::string& job_id) {
    auto e = journal_entry(job_id);
    if (!e || e->step == PrintStep::Failed) return std::nullopt;
    OutboxEntry entry{e->job_id, e->receipt_number, mono_time_of_unix(e->at_unix), e->body};
    if (e->step == PrintStep::Begun || entry.body.is_null())
        entry.body = job_result_body(JobOutcome(fail(interrupted_print_text(e->receipt_number))));
    return entry;
}

SortedJobs sort_jobs(std::vector<Job> jobs) {
    SortedJobs sorted;
    // A list that names one job twice must not print it twice: the first listing stands.
    std::set<std::string> seen;
    for (auto& job : jobs) {
        if (!seen.insert(job.id).second) continue;
        if (auto number = abandoned_receipt(job.id)) {
            sorted.returned.push_back(*number);
        } else if (auto entry = outbox_entry(job.id)) {
            sorted.outbox.emplace_back(std::move(job), std::move(*entry));
        } else if (auto held = held_outcome(job.id)) {
            sorted.outbox.emplace_back(std::move(job), std::move(*held));
        } else if (auto cut_off = interrupted_outcome(job.id)) {
            sorted.outbox.emplace_back(std::move(job), std::move(*cut_off));
        } else if (auto kept = kept_outcome(job.id)) {
            sorted.outbox.emplace_back(std::move(job), std::move(*kept));
        } else {
            sorted.print.push_back(std::move(job));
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

std::string not_on_file(const std::string& cause) {
    return "Nie moge zapisac wynikow paragonow (" + std::string(FISCAL_OUTBOX_FILE) + "): " + cause +
           ". Nowe paragony czekaja, az zapis sie uda.";
}

std::string printed_not_on_file(const std::string& number, const std::string& cause) {
    return "Paragon " + number + " wydrukowany, ale nie moge zapisac jego wyniku (" + std::string(FISCAL_OUTBOX_FILE) +
           "): " + cause + ". Nowe paragony czekaja, az zapis sie uda.";
}

std::string cut_off_warning_id(const std::string& job_id) { return "cut-off:" + job_id; }

// What the journal and the warnings keep of an outcome: a receipt that may have printed, or that
// was not printed under another buyer's NIP, stays listed for the staff until they dismiss it.
Status note_outcome(AppHandle& app, const Job& job, const JobOutcome& outcome, ReceiptFailure failure,
                    const nlohmann::ordered_json& body) {
    const std::string& number = job.payload.receiptNumber;
    if (outcome) return journal_print_step(app, job.id, number, PrintStep::Printed, body);
    if (failure == ReceiptFailure::Uncertain) {
        raise_fiscal_warning(app, "uncertain:" + job.id, number, outcome.error());
        return journal_print_step(app, job.id, number, PrintStep::Uncertain, body);
    }
    if (failure == ReceiptFailure::FooterNotCleared) raise_fiscal_warning(app, "footer:" + job.id, number, outcome.error());
    return journal_print_step(app, job.id, number, PrintStep::Failed);
}

// Prints the jobs one after the other; answers whether every outcome was reported.
bool print_jobs(AppHandle& app, FiscalPrinter& printer, const FiscalConfig& config, const std::vector<Job>& jobs,
                const FiscalJobDeps& deps) {
    for (const auto& job : jobs) {
        const std::string& number = job.payload.receiptNumber;
        std::optional<JobOutcome> outcome;
        nlohmann::ordered_json body;
        Status on_file, noted;
        {
            ReceiptInProgress receipt;
            // The program is ending: the jobs not yet begun wait at the service for its next start.
            if (!receipt.begun()) return false;
            // On record before the first byte goes out, for good: whatever happens from here on,
            // this job is never printed again by itself.
            if (auto begun = journal_print_begun(app, job.id, number); !begun) {
                set_error(app, begun.error(), true);
                return false;
            }
            // On file before the first byte goes out: a receipt cut off by a crash or a power cut
            // is then shown to the staff after the restart instead of being printed again.
            if (auto begun = record_print_begun(app, job.id, number); !begun) {
                set_error(app, not_on_file(begun.error()), true);
                return false;
            }
            set_state(app, "printing", "Drukuje paragon " + number);
            mark_print_activity(cloud_platform().clock->now());
            try {
                outcome = printer.print_receipt(job.payload, config.cashier, config.print_buyer);
            } catch (...) {
                raise_fiscal_warning(app, cut_off_warning_id(job.id), number, interrupted_print_text(number));
                throw;
            }
            mark_print_activity(cloud_platform().clock->now());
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
            noted = note_outcome(app, job, *outcome, printer.last_failure(), body);
            // The outcome of a printed receipt is on disk before anyone is told of it: whatever
            // happens to this process from here on, the receipt is not printed again.
            on_file = *outcome ? hold_printed_outcome(app, job.id, number, body) : clear_print_begun(app, job.id);
        }
        const auto sent = send_job_result(app, job.id, body, *deps.report_clock);
        bool reported = true;
        if (sent) {
            if (*outcome) remove_from_outbox(app, job.id);
        } else {
            reported = false;
            const ReportError& e = sent.error();
            if (!*outcome) {
                set_error(app, not_delivered(e));
            } else if (e.permanent_refusal()) {
                record_abandoned_result(app, job.id, number);
                set_error(app, "Paragon " + number + " wydrukowany, ale serwer nie przyjął zgłoszenia: " + e.message,
                          true);
            } else {
                keep_in_outbox(app, job.id, number, body);
                set_error(app, not_delivered(e));
            }
        }
        // Until the files hold what is known, a crash could print a receipt again: no further
        // receipt goes out before a write succeeds.
        if (!on_file) {
            set_error(app, *outcome ? printed_not_on_file(number, on_file.error()) : not_on_file(on_file.error()), true);
            return false;
        }
        if (!noted) {
            set_error(app, noted.error(), true);
            return false;
        }
        if (!reported) return false;
    }
    return true;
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
    // Declared after the lock, so the link closes before another user may take the printer.
    std::unique_ptr<FiscalPrinter> printer;
    if (UPDATE_IN_PROGRESS().load()) return;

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
    // Without the journal, which jobs were printed before is not known: nothing is printed.
    if (auto journal = print_journal_ready(app); !journal) {
        set_error(app, journal.error(), true);
        return;
    }
    SortedJobs sorted = sort_jobs(std::move(*jobs));

    const bool warning = !sorted.returned.empty();
    if (warning) {
        set_error(app,
                  "Zlecenie paragonu " + sorted.returned.front() +
                      " wróciło, ale ten paragon już wydrukowano; sprawdź w aplikacji.",
                  true);
    }

    for (const auto& [job, entry] : sorted.outbox) {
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

    if (auto on_file = fiscal_outbox_on_file(app); !on_file) {
        set_error(app, not_on_file(on_file.error()), true);
        return;
    }

    auto opened = deps.open_printer(app, config, true);
    if (!opened) {
        const std::string& text = opened.error();
        const auto body = job_result_body(JobOutcome(fail(text)));
        for (const auto& job : sorted.print) (void)post_job_result(app, job.id, body);
        set_error(app, text, true);
        return;
    }
    printer = std::move(*opened);
    if (!printer) return;

    if (print_jobs(app, *printer, config, sorted.print, deps) && !warning) set_state(app, "idle", "Gotowa.");
}

void fiscal_job_loop(AppHandle& app, const FiscalJobDeps& deps, const std::function<void(std::chrono::seconds)>& wait,
                     Clock& clock) {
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
    restore_fiscal_warnings(app);
    auto restored = restore_fiscal_outbox(app);
    if (!restored) {
        set_error(app, restored.error(), true);
    } else {
        if (restored->kept_aside) {
            set_error(app, *restored->kept_aside, true);
            raise_fiscal_warning(app, "outbox-aside:" + *restored->kept_aside, std::nullopt, *restored->kept_aside);
        }
        for (const auto& [job_id, number] : restored->interrupted) {
            set_error(app, interrupted_print_text(number), true);
            raise_fiscal_warning(app, cut_off_warning_id(job_id), number, interrupted_print_text(number));
        }
    }
    // The journal knows a cut-off print also when the outbox file lost it. Put on record as
    // uncertain, it is reported as such when the service lists it again, and not found again at
    // the next start.
    auto cut_off = restore_print_journal(app);
    if (!cut_off) {
        set_error(app, cut_off.error(), true);
        return;
    }
    for (const auto& e : *cut_off) {
        const std::string text = interrupted_print_text(e.receipt_number);
        (void)journal_print_step(app, e.job_id, e.receipt_number, PrintStep::Uncertain,
                                 job_result_body(JobOutcome(fail(text))));
        set_error(app, text, true);
        raise_fiscal_warning(app, cut_off_warning_id(e.job_id), e.receipt_number, text);
    }
}

void start_fiscal_threads(const AppHandlePtr& app, const ThreadStart& start) {
    // The program's end waits for a receipt being printed, whatever ends it.
    static std::once_flag once;
    std::call_once(once, [] { before_process_end(finish_receipts_before_exit); });

    if (auto jobs = start(8 * MIB, "fiscal-jobs", [app] { fiscal_job_loop(app); }); !jobs)
        set_error(*app, "Nie moge uruchomic watku paragonow: " + jobs.error(), true);
    if (auto push = start(2 * MIB, "fiscal-push", [app] { fiscal_push_thread(app); }); !push)
        set_error(*app, "Nie moge uruchomic kanalu powiadomien o paragonach: " + push.error(), true);
}

}  // namespace orlenta
