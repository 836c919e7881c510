// Two copies of the program on one settings folder meet one damage of the record at the same
// moment: both take it up, or one puts a printed receipt's outcome on record as the other takes it
// up, or they end together, or a person's check comes as a copy takes it up. Each adds what it
// knows to the file of what runs knew, and neither's addition is lost to the other's, nor is that
// file's vouch in the note: the check that follows passes at once and its fresh record holds every
// receipt either copy printed, with its number. The copies are processes of their own, released
// together, round after round.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_decision.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/result_body.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/process_gate.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

constexpr int ROUNDS = 100;

nlohmann::ordered_json printed_body(const std::string& number) { return job_result_body(JobOutcome(PrintedReceipt{"", number})); }

// What one copy does: the steps before the accident (it reads the record and prints), then, once
// let go, the steps it takes at the moment the other copy takes its own.
struct Copy {
    std::function<bool(AppHandle&)> before;
    std::function<void(AppHandle&)> at_once;
};

// A copy that prints `job` whole before the accident (the service did not take its report), and
// meets the damage by `meet`.
Copy printed(const std::string& job, const std::string& number, std::function<void(AppHandle&)> meet) {
    return Copy{[job, number](AppHandle& a) {
                    return journal_claim_print(a, job, "P/" + job) == PrintClaim::Claimed &&
                           journal_step(a, job, "P/" + job, PrintStep::Printed, printed_body(number)).value_or(false) &&
                           journal_step(a, job, "P/" + job, PrintStep::Undelivered).value_or(false);
                },
                std::move(meet)};
}

void takes_a_step(AppHandle& a) { (void)print_journal_ready(a); }
void ends_normally(AppHandle& a) { journal_step_at_end(a); }

struct Round {
    const char* what;
    Copy first, second;
    // The person's check comes at the same moment as the copies' steps.
    bool check_at_once = false;
};

struct JournalCopies : ::testing::Test {
    CloudTestScope scope;

    // Plays one round in a folder of its own: the first copy begins, the second begins after it, the
    // record is removed, both are let go at once (the check too, where the round says so), and a
    // copy started afterwards checks. Answers what went wrong, nothing when all went well.
    std::string play(const Round& r) {
        TempDir dir;
        FakeApp app;
        app.config_dir = dir.path;
        Gate gates[2];
        pid_t children[2];
        const Copy* copies[2] = {&r.first, &r.second};
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            if (children[i] == -1) return "fork failed";
            if (children[i] == 0) {
                reset_print_journal();
                const bool ready = print_journal_ready(app) && copies[i]->before(app);
                Gate::say(gates[i].to_parent[1]);
                Gate::hear(gates[i].to_child[0]);
                copies[i]->at_once(app);
                ::_exit(ready ? 0 : 1);
            }
            // The second copy begins once the first has printed.
            Gate::hear(gates[i].to_parent[0]);
        }
        std::filesystem::remove(dir.path / FISCAL_JOURNAL_FILE);
        reset_print_journal();
        // A person checks only a damage the program shows: this copy has found it.
        if (r.check_at_once && print_journal_ready(app)) return "the damage was not found";
        for (auto& g : gates) Gate::say(g.to_child[1]);
        std::string fault;
        auto checked = r.check_at_once ? start_fresh_journal(app) : Result<FreshJournal>(fail(std::string("not yet")));
        for (pid_t child : children)
            if (exit_code_of(child) != 0) fault = "a copy could not print before the accident";
        if (!r.check_at_once) {
            // A start after both finds the damage, and a person checks.
            reset_print_journal();
            if (print_journal_ready(app)) return "the start after the damage does not stop";
            checked = start_fresh_journal(app);
        }
        if (!checked) return "the first check did not pass: " + checked.error();
        for (const char* job : {"a", "b"}) {
            const auto d = decide_listed_job(journal_fate(job), std::string("P/") + job);
            const std::string number = job == std::string("a") ? "11" : "22";
            if (d.action != JobAction::Report || d.report_body != printed_body(number))
                return std::string("the receipt of job ") + job + " printed by a copy is not on record with its number";
        }
        return fault;
    }

    void play_rounds(const Round& r) {
        int failed = 0;
        std::string first;
        for (int round = 0; round < ROUNDS; ++round)
            if (auto fault = play(r); !fault.empty()) {
                if (failed++ == 0) first = fault;
            }
        EXPECT_EQ(failed, 0) << r.what << ": " << failed << " of " << ROUNDS << " rounds failed, the first: " << first;
    }
};

}  // namespace

TEST_F(JournalCopies, TwoCopiesMeetingOneDamageAtOnceLoseNothingOfEither) {
    const Copy outcome_at_once{
        [](AppHandle& a) { return journal_claim_print(a, "a", "P/a") == PrintClaim::Claimed; },
        [](AppHandle& a) { (void)journal_step(a, "a", "P/a", PrintStep::Printed, printed_body("11")); }};
    const std::vector<Round> rounds = {
        {"both take the damage up at their next step", printed("a", "11", takes_a_step), printed("b", "22", takes_a_step)},
        {"one puts its printed outcome on record as the other takes the damage up", outcome_at_once,
         printed("b", "22", takes_a_step)},
        {"both end normally", printed("a", "11", ends_normally), printed("b", "22", ends_normally)},
        {"one ends normally as the other takes the damage up", printed("a", "11", ends_normally),
         printed("b", "22", takes_a_step)},
        {"a person checks as both take the damage up", printed("a", "11", takes_a_step), printed("b", "22", takes_a_step), true},
    };
    for (const auto& r : rounds) play_rounds(r);
}
