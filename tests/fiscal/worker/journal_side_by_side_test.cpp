// Copies of the program side by side on one settings folder. Other copies' starts rewrite the
// record (one start, or two in a row; the file grown past its size, or a job aged out) at every
// step of a copy that runs, and end normally, are killed or run on: the copy that runs follows
// every rewrite and loses nothing it knew, while a file that no rewrite leads to from the one it
// read is still damage. A person's check that comes at any lock boundary of a copy's normal end is
// never undone by that end. And copies keep one program time, whenever each started.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "fiscal/worker/job_decision.h"
#include "fiscal/worker/job_results.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/print_journal_internal.h"
#include "fiscal/worker/result_body.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::journal_internal;
using namespace orlenta::test;

namespace {

constexpr std::int64_t DAY = 86'400;

nlohmann::ordered_json printed_body(const std::string& number) { return job_result_body(JobOutcome(PrintedReceipt{"", number})); }

// Copies of the program played in this process, each with a record in memory of its own, on one
// settings folder; a copy that ends leaves the set of those that run.
class Copies {
public:
    explicit Copies(const std::filesystem::path& dir) { app.config_dir = dir; }

    FakeApp app;

    // Starts a copy, which reads the record as a start does; answers whether it may print.
    bool start(const std::string& name) {
        auto j = std::make_unique<Journal>();
        const std::int64_t pid = next_pid_++;
        j->self_as = ProcessIdentity{"boot", pid, static_cast<std::uint64_t>(pid)};
        j->alive_as = [this](const ProcessIdentity& who) {
            return who.boot == "boot" && running_.count(who.pid) > 0 && who.start == static_cast<std::uint64_t>(who.pid);
        };
        j->check_patience = std::chrono::milliseconds(0);
        running_.insert(pid);
        pids_[name] = pid;
        copies_[name] = std::move(j);
        return step(name);
    }
    bool runs(const std::string& name) const { return copies_.count(name) > 0; }
    Journal& journal(const std::string& name) { return *copies_.at(name); }
    // A pass's first step.
    bool step(const std::string& name) {
        UseJournal use(journal(name));
        return static_cast<bool>(print_journal_ready(app));
    }
    // Runs `what` as the copy.
    template <typename F>
    auto as(const std::string& name, F what) {
        UseJournal use(journal(name));
        return what();
    }
    // The tray's end or a signal: the copy's last step.
    void end(const std::string& name) {
        as(name, [&] { journal_step_at_end(app); });
        kill(name);
    }
    void kill(const std::string& name) {
        running_.erase(pids_.at(name));
        copies_.erase(name);
    }
    std::vector<std::string> running() const {
        std::vector<std::string> out;
        for (const auto& [name, j] : copies_) out.push_back(name);
        return out;
    }

private:
    std::map<std::string, std::unique_ptr<Journal>> copies_;
    std::map<std::string, std::int64_t> pids_;
    std::set<std::int64_t> running_;
    std::int64_t next_pid_ = 100;
};

std::filesystem::path journal_of(const Copies& c) { return c.app.config_dir / FISCAL_JOURNAL_FILE; }

void append_raw(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
}

// What makes a start rewrite the record.
enum class Why { Size, Age };
// What becomes of a copy that starts: it prints a receipt of its own or not, then ends normally,
// is killed, or runs on beside the others.
enum class Then { Ends, Killed, RunsOn };

struct Start {
    Why why;
    Then then;
    bool prints;
};

// A step of the story of the copy that runs.
enum class Act { Claim, Printed, Uncertain, Refused, Undelivered, Delivered };
struct Story {
    const char* what;
    std::vector<Act> acts;
};

const char* name_of(Act a) {
    switch (a) {
        case Act::Claim: return "claim";
        case Act::Printed: return "printed";
        case Act::Uncertain: return "may have printed";
        case Act::Refused: return "refused";
        case Act::Undelivered: return "report not taken";
        case Act::Delivered: return "report taken";
    }
    return "";
}

std::string describe(const Story& s, std::size_t before, const std::vector<Start>& starts) {
    std::ostringstream out;
    out << s.what << "; before step " << before;
    for (const auto& st : starts)
        out << ", a start (" << (st.why == Why::Size ? "size" : "age") << (st.prints ? ", prints" : "") << ", "
            << (st.then == Then::Ends ? "ends" : st.then == Then::Killed ? "killed" : "runs on") << ")";
    return out.str();
}

struct JournalSideBySide : ::testing::Test {
    CloudTestScope scope;
    JournalSideBySide() { reset_print_journal(); }
    ~JournalSideBySide() override { reset_print_journal(); }
};

// Plays one history in a folder of its own: the copy "run" prints its job `j` step by step, and
// before step `before` the starts come one after another. Answers what went wrong.
std::string play(const Story& story, std::size_t before, const std::vector<Start>& starts, FakeClock& clock) {
    MemoryDir dir;
    Copies copies(dir.path);
    const auto file = journal_of(copies);
    std::vector<std::string> faults;
    auto fault = [&](const std::string& f) { faults.push_back(f); };
    if (!copies.start("run")) return "the first start is stopped";
    // A job printed and taken long ago, so that the program's time on record runs past the time a
    // job is kept.
    copies.as("run", [&] {
        (void)journal_claim_print(copies.app, "pre", "P/pre");
        (void)journal_step(copies.app, "pre", "P/pre", PrintStep::Printed, printed_body("0"));
    });
    clock.advance(std::chrono::seconds(40 * DAY));
    copies.as("run", [&] { (void)journal_step(copies.app, "pre", "P/pre", PrintStep::Delivered); });

    // What truly became of each receipt: its number where it printed, and whether its report was taken.
    struct Truth {
        std::optional<std::string> number;
        bool may_have = false;
        bool delivered = false;
    };
    std::map<std::string, Truth> truth;
    int started = 0;
    auto rewrite_starts = [&] {
        for (const auto& st : starts) {
            const std::string name = "start-" + std::to_string(++started);
            if (st.why == Why::Size) {
                // Another copy's steps grew the file past the size a start rewrites.
                const std::string pad(8000, 'x');
                std::string filler;
                while (filler.size() < (1u << 20) + 4096)
                    filler += R"({"job_id":"filler","receipt_number":"P/f","step":"failed","at":1,"program_time":)" +
                              std::to_string(copies.as("run", [] { return journal_run_time(); })) +
                              R"(,"attempt":"filler-)" + name + R"(","body":")" + pad + "\"}\n";
                append_raw(file, filler);
            } else {
                // A job refused long ago: it leaves the record at the next start.
                append_raw(file, R"({"job_id":"aged-)" + name +
                                     R"(","receipt_number":"P/a","step":"failed","at":1,"program_time":0,"attempt":"aged-)" +
                                     name + "\"}\n");
            }
            const auto before_start = std::filesystem::file_size(file);
            struct stat was {};
            ::stat(file.c_str(), &was);
            if (!copies.start(name)) {
                fault(name + " is stopped at its start");
                continue;
            }
            struct stat now {};
            ::stat(file.c_str(), &now);
            if (now.st_ino == was.st_ino && std::filesystem::file_size(file) >= before_start)
                fault(name + " did not rewrite the record");
            if (st.prints) {
                const std::string job = "k-" + name;
                const bool ok = copies.as(name, [&] {
                    return journal_claim_print(copies.app, job, "P/" + job) == PrintClaim::Claimed &&
                           journal_step(copies.app, job, "P/" + job, PrintStep::Printed, printed_body(name)).value_or(false) &&
                           journal_step(copies.app, job, "P/" + job, PrintStep::Undelivered).value_or(false);
                });
                if (!ok) fault(name + " could not print");
                truth[job] = {name, true, false};
            }
            if (st.then == Then::Ends) copies.end(name);
            if (st.then == Then::Killed) copies.kill(name);
        }
    };
    // Every copy that runs takes a step: none may find damage.
    auto all_step = [&](const std::string& when) {
        for (const auto& name : copies.running())
            if (!copies.step(name))
                fault(name + " is stopped " + when + ": " + copies.as(name, [] { return journal_damage().value_or("?"); }));
    };

    Truth& j = truth["j"];
    std::string attempt;
    for (std::size_t i = 0; i <= story.acts.size(); ++i) {
        if (i == before) {
            rewrite_starts();
            all_step("after the starts");
        }
        if (i == story.acts.size()) break;
        const Act act = story.acts[i];
        bool ok = true;
        copies.as("run", [&] {
            switch (act) {
                case Act::Claim:
                    ok = journal_claim_print(copies.app, "j", "P/j") == PrintClaim::Claimed;
                    attempt = journal_own_print("j").value_or("");
                    break;
                case Act::Printed:
                    j.number = "N" + std::to_string(i);
                    j.may_have = true;
                    ok = journal_step(copies.app, "j", "P/j", PrintStep::Printed, printed_body(*j.number), std::nullopt, attempt)
                             .value_or(false);
                    break;
                case Act::Uncertain:
                    j.may_have = true;
                    ok = journal_step(copies.app, "j", "P/j", PrintStep::Uncertain, job_result_body(JobOutcome(fail(std::string("?")))),
                                      JobWarning{UNCERTAIN_WARNING, "?"}, attempt)
                             .value_or(false);
                    break;
                case Act::Refused:
                    ok = journal_step(copies.app, "j", "P/j", PrintStep::Failed, nullptr, std::nullopt, attempt).value_or(false);
                    break;
                case Act::Undelivered:
                    ok = journal_step(copies.app, "j", "P/j", PrintStep::Undelivered, nullptr, std::nullopt, attempt).value_or(false);
                    break;
                case Act::Delivered:
                    j.delivered = true;
                    ok = journal_step(copies.app, "j", "P/j", PrintStep::Delivered, nullptr, std::nullopt, attempt).value_or(false);
                    break;
            }
        });
        if (!ok)
            fault(std::string("the copy that runs could not take the step ") + name_of(act) + ": " +
                  copies.as("run", [] { return journal_damage().value_or("(no damage)"); }));
        all_step(std::string("after the step ") + name_of(act));
        if (!faults.empty()) break;
    }
    for (const auto& name : copies.running()) copies.end(name);
    if (!copies.start("last")) fault("the last start is stopped: " + copies.as("last", [] { return journal_damage().value_or("?"); }));
    copies.as("last", [&] {
        for (const auto& [job, t] : truth) {
            const auto f = journal_fate(job);
            const auto d = decide_listed_job(f, "P/" + job);
            if (t.may_have && (!f || f->may_print())) fault("the job " + job + " may print again");
            const bool waits = f && f->in_outbox();
            if (t.number && !t.delivered && !(waits && d.action == JobAction::Report && d.report_body == printed_body(*t.number)))
                fault("the printed receipt of " + job + " does not wait for the service with its number");
            if (t.delivered && waits) fault("the report of " + job + ", taken, waits again");
        }
    });
    std::string out;
    for (const auto& f : faults) out += (out.empty() ? "" : "; ") + f;
    return out;
}

}  // namespace

// One start's rewrite, or two in a row, by size or by age, at every step of a copy that runs: the
// copy follows them and loses nothing, and the starting copies' own receipts keep theirs.
TEST_F(JournalSideBySide, ACopyFollowsEveryRewriteOfTheRecordAtAnyOfItsSteps) {
    const std::vector<Story> stories = {
        {"printed, its report not taken", {Act::Claim, Act::Printed, Act::Undelivered}},
        {"refused, then may have printed, then taken", {Act::Claim, Act::Refused, Act::Claim, Act::Uncertain, Act::Delivered}},
        {"printed and taken", {Act::Claim, Act::Printed, Act::Delivered}},
    };
    std::vector<std::vector<Start>> chains;
    for (Why a : {Why::Size, Why::Age})
        for (Then then : {Then::Ends, Then::Killed, Then::RunsOn})
            for (bool prints : {false, true}) {
                chains.push_back({{a, then, prints}});
                for (Why b : {Why::Size, Why::Age}) chains.push_back({{a, then, prints}, {b, Then::Ends, false}});
            }
    int played = 0, failed = 0;
    for (const auto& story : stories)
        for (std::size_t before = 0; before <= story.acts.size(); ++before)
            for (const auto& chain : chains) {
                // ORLENTA_HISTORY=<words of a history's description> plays only the histories it names.
                if (const char* only = std::getenv("ORLENTA_HISTORY");
                    only && describe(story, before, chain).find(only) == std::string::npos)
                    continue;
                ++played;
                if (auto fault = play(story, before, chain, scope.clock); !fault.empty() && failed++ < 10)
                    ADD_FAILURE() << describe(story, before, chain) << ": " << fault;
            }
    EXPECT_EQ(failed, 0) << "of " << played << " histories";
}

// A person's check that comes at any lock boundary of a copy's normal end, with the record removed
// and found: the end never puts back the damage the check ended, and one check ends the stop of
// every copy (a check refused while a copy still holds the folder is tried again once it has let
// go), with every receipt the copies printed on record with its number.
TEST_F(JournalSideBySide, ANormalEndNeverUndoesAPersonsCheck) {
    struct Round {
        const char* what;
        std::vector<std::string> ending;  // the copies that end normally, one after another
        bool knew = false;                // they found the damage before their end
        std::size_t checked_during = 0;   // the check comes during the end of this one of them
    };
    const std::vector<Round> rounds = {
        {"one copy ends, not knowing of the damage", {"a"}},
        {"one copy ends, knowing of it", {"a"}, true},
        {"two end, the check during the first", {"a", "c"}, false, 0},
        {"two end, the check during the second", {"a", "c"}, false, 1},
        {"two end knowing of it, the check during the second", {"a", "c"}, true, 1},
    };
    for (const auto& r : rounds) {
        // The lock boundaries of the end, counted once without a check.
        std::size_t boundaries = 0;
        for (std::size_t at = 0;; ++at) {
            SCOPED_TRACE(std::string(r.what) + ", the check at lock boundary " + std::to_string(at));
            MemoryDir dir;
            Copies copies(dir.path);
            for (const std::string name : {"a", "b", "c"}) {
                ASSERT_TRUE(copies.start(name));
                ASSERT_TRUE(copies.as(name, [&] {
                    return journal_claim_print(copies.app, name, "P/" + name) == PrintClaim::Claimed &&
                           journal_step(copies.app, name, "P/" + name, PrintStep::Printed, printed_body("N" + name)).value_or(false) &&
                           journal_step(copies.app, name, "P/" + name, PrintStep::Undelivered).value_or(false);
                }));
            }
            std::filesystem::remove(journal_of(copies));
            // The copies that run on have found the damage (the one the person checks on shows
            // the stop); the ending ones where the round says so.
            for (const std::string name : {"a", "b", "c"})
                if (r.knew || std::find(r.ending.begin(), r.ending.end(), name) == r.ending.end()) ASSERT_FALSE(copies.step(name));
            int checks_passed = 0;
            std::size_t seen = 0;
            auto check = [&] {
                if (copies.as("b", [&] { return static_cast<bool>(start_fresh_journal(copies.app)); })) ++checks_passed;
            };
            for (std::size_t e = 0; e < r.ending.size(); ++e) {
                Journal& ending = copies.journal(r.ending[e]);
                if (e == r.checked_during)
                    ending.at_lock_boundary = [&] {
                        if (seen++ == at) check();
                    };
                copies.end(r.ending[e]);
            }
            if (at == 0) boundaries = seen;
            // Refused while a copy held the folder, the person tries again.
            if (checks_passed == 0) check();
            EXPECT_EQ(checks_passed, 1) << "the check did not pass";
            EXPECT_TRUE(copies.step("b")) << "a stop stands after the check: "
                                          << copies.as("b", [] { return journal_damage().value_or("?"); });
            ASSERT_TRUE(copies.start("later")) << "a later start is stopped";
            copies.as("later", [&] {
                for (const std::string name : {"a", "b", "c"}) {
                    const auto d = decide_listed_job(journal_fate(name), "P/" + name);
                    EXPECT_TRUE(d.action == JobAction::Report && d.report_body == printed_body("N" + name))
                        << "the receipt of " << name << " is not on record with its number";
                }
            });
            if (at + 1 >= boundaries) break;
        }
        EXPECT_GE(boundaries, 4u) << r.what;
    }
    // Where a copy keeps its damage on record without the folder held (its hold could not be had),
    // a check it has not followed yet is not undone either.
    MemoryDir dir;
    Copies copies(dir.path);
    ASSERT_TRUE(copies.start("a"));
    ASSERT_TRUE(copies.start("b"));
    ASSERT_TRUE(copies.as("a", [&] { return journal_claim_print(copies.app, "a", "P/a") == PrintClaim::Claimed; }));
    std::filesystem::remove(journal_of(copies));
    ASSERT_FALSE(copies.step("a"));
    ASSERT_FALSE(copies.step("b"));
    // The outcome found the damage: it is held where runs keep what they know.
    ASSERT_FALSE(
        copies.as("a", [&] { return static_cast<bool>(journal_step(copies.app, "a", "P/a", PrintStep::Printed, printed_body("7"))); }));
    ASSERT_TRUE(copies.as("b", [&] { return static_cast<bool>(start_fresh_journal(copies.app)); }));
    copies.as("a", [&] {
        Journal& j = JOURNAL();
        std::lock_guard lock(j.mu);
        keep_damage_on_record(j, journal_of(copies));
    });
    EXPECT_TRUE(copies.step("b"));
    EXPECT_TRUE(copies.step("a"));
    copies.as("b", [&] { EXPECT_EQ(decide_listed_job(journal_fate("a"), "P/a").report_body, printed_body("7")); });
}

// A copy idle for ten hours (its passes keep its time beside the record) and a copy started then
// keep one program time: a report the new copy could not deliver is not given up by the other
// before a day has passed, and a job the new copy delivered does not leave the record before its
// 35 days have. A note whose copy no longer runs vouches for no time beyond the record's lines.
TEST_F(JournalSideBySide, CopiesStartedApartKeepOneProgramTime) {
    MemoryDir dir;
    Copies copies(dir.path);
    auto idle = [&](const std::vector<std::string>& who, std::int64_t hours) {
        for (std::int64_t h = 0; h < hours; ++h) {
            scope.clock.advance(std::chrono::hours(1));
            for (const auto& name : who) copies.as(name, [&] { keep_program_time(copies.app); });
        }
    };
    auto print = [&](const std::string& who, const std::string& job, PrintStep report) {
        return copies.as(who, [&] {
            return journal_claim_print(copies.app, job, "P/" + job) == PrintClaim::Claimed &&
                   journal_step(copies.app, job, "P/" + job, PrintStep::Printed, printed_body(job)).value_or(false) &&
                   journal_step(copies.app, job, "P/" + job, report).value_or(false);
        });
    };
    auto time_of = [&](const std::string& who) { return copies.as(who, [] { return journal_run_time(); }); };
    ASSERT_TRUE(copies.start("a"));
    ASSERT_TRUE(print("a", "x", PrintStep::Delivered));
    idle({"a"}, 10);
    ASSERT_TRUE(copies.start("b"));
    EXPECT_GE(time_of("b"), time_of("a") - 60) << "the new copy runs behind the one beside it";
    ASSERT_TRUE(print("b", "j", PrintStep::Undelivered));
    ASSERT_TRUE(print("b", "d", PrintStep::Delivered));
    idle({"a", "b"}, 14);
    scope.clock.advance(std::chrono::minutes(10));
    EXPECT_LE(std::abs(time_of("a") - time_of("b")), PROGRAM_TIME_SLACK);
    for (const std::string who : {"a", "b"}) {
        copies.as(who, [&] {
            const auto waiting = outbox_copy();
            ASSERT_EQ(waiting.size(), 1u) << who;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(scope.clock.now() - waiting[0].first_failure).count();
            EXPECT_LT(age, 14 * 3600 + 10 * 60 + PROGRAM_TIME_SLACK) << who << " ages the report beyond the time that passed";
            EXPECT_FALSE(settle_outbox_entry(copies.app, waiting[0], ReportResult(std::unexpected(ReportError{"brak", std::nullopt}))));
            EXPECT_FALSE(abandoned_receipt("j")) << who << " gave the report up early";
        });
    }
    // 35 days of the program's time since "d" was delivered, less an hour: a start keeps it.
    idle({"a", "b"}, 35 * 24 - 14 - 1);
    ASSERT_TRUE(print("a", "y", PrintStep::Delivered));
    ASSERT_TRUE(copies.start("c"));
    EXPECT_TRUE(copies.as("c", [] { return journal_fate("d").has_value(); })) << "the job left the record early";
    // A note of a copy that is gone (killed) vouches for nothing: a start believes its time only as
    // far as the lines bear it out.
    copies.end("c");
    copies.end("b");
    copies.as("a", [&] { keep_program_time(copies.app); });
    copies.kill("a");
    scope.clock.advance(std::chrono::hours(10));
    ASSERT_TRUE(copies.start("a-again"));
    const std::int64_t newest_line = copies.as("a-again", [] { return journal_fate("y")->last_run; });
    EXPECT_LE(time_of("a-again"), newest_line + PROGRAM_TIME_SLACK);
}

// A file that no rewrite leads to from the one a copy read is damage to it, after one rewrite or
// two: an older copy of the record put back, the record written over, a file planted in its place.
TEST_F(JournalSideBySide, AFileNoRewriteLeadsToIsStillDamage) {
    enum class Harm { OlderOfTheFirst, OlderOfTheLast, WrittenOver, Planted };
    for (int rewrites : {1, 2})
        for (Harm harm : {Harm::OlderOfTheFirst, Harm::OlderOfTheLast, Harm::WrittenOver, Harm::Planted}) {
            SCOPED_TRACE(std::to_string(rewrites) + " rewrites, harm " + std::to_string(static_cast<int>(harm)));
            MemoryDir dir;
            Copies copies(dir.path);
            const auto file = journal_of(copies);
            ASSERT_TRUE(copies.start("run"));
            auto print = [&](const std::string& who, const std::string& job) {
                return copies.as(who, [&] {
                    return journal_claim_print(copies.app, job, "P/" + job) == PrintClaim::Claimed &&
                           journal_step(copies.app, job, "P/" + job, PrintStep::Printed, printed_body(job)).value_or(false);
                });
            };
            ASSERT_TRUE(print("run", "a"));
            scope.clock.advance(std::chrono::seconds(40 * DAY));
            ASSERT_TRUE(print("run", "b"));
            std::vector<std::string> olders{file_content(file)};
            for (int r = 1; r <= rewrites; ++r) {
                append_raw(file, R"({"job_id":"aged-)" + std::to_string(r) +
                                     R"(","receipt_number":"P/a","step":"failed","at":1,"program_time":0})" + "\n");
                const std::string name = "start-" + std::to_string(r);
                ASSERT_TRUE(copies.start(name));
                ASSERT_TRUE(print(name, "k" + std::to_string(r)));
                copies.end(name);
                olders.push_back(file_content(file));
            }
            const std::string older = harm == Harm::OlderOfTheFirst ? olders.front() : olders[olders.size() - 2];
            switch (harm) {
                case Harm::OlderOfTheFirst:
                case Harm::OlderOfTheLast:
                    ASSERT_TRUE(write_file_whole(dir.path / "older", older, 0600));
                    std::filesystem::rename(dir.path / "older", file);
                    break;
                case Harm::WrittenOver: {
                    std::ofstream out(file, std::ios::binary | std::ios::trunc);
                    out << olders.back().substr(0, olders.back().size() / 2) << "\n";
                    break;
                }
                case Harm::Planted: {
                    // A marker that names a file no copy read.
                    std::string planted = olders.back();
                    const auto at = planted.find(R"("ino":)");
                    ASSERT_NE(at, std::string::npos) << planted;
                    planted.insert(at + 6, "9");
                    ASSERT_TRUE(write_file_whole(dir.path / "planted", planted, 0600));
                    std::filesystem::rename(dir.path / "planted", file);
                    break;
                }
            }
            EXPECT_FALSE(copies.step("run"));
            EXPECT_TRUE(copies.as("run", [] { return journal_damage(); }));
        }
}
