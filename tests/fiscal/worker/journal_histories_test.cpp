// Every small history of one job, against a reference that keeps what truly happened. Two copies of
// the program on one settings folder print the job in one to three attempts, each refused but the
// last, which ends printed, may have printed, cut off by the end of its copy or refused, with its
// report delivered or not. One accident comes after any step: the record cut back to any whole
// line, or removed. The damage is found by the next step of a copy that runs, by this copy's next
// pass or by its restart; a person checks it in the same run or after a restart, before or after
// the rest of the history; the file of what runs knew may be cut or removed before the check. Then
// every copy that still runs goes on, and a last start reads the record.
//
// Whatever happened, where any file or running copy knew of a print that printed or may have
// printed, no copy begins the job again; a printed receipt's outcome with its number is never lost
// where a source held it, and its report still waits for the service; nothing is on record as
// delivered that the service did not take; and one check ends every stop (two where the file of
// what runs knew was itself damaged: the first says so).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "fiscal/worker/job_decision.h"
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

constexpr const char* JOB = "j";
constexpr const char* NUMBER = "P/1";
constexpr const char* FISCAL_NUMBER = "77";

enum class Ending { PrintedDelivered, PrintedUndelivered, UncertainDelivered, UncertainUndelivered, CutOff, Refused };
constexpr Ending ENDINGS[] = {Ending::PrintedDelivered,     Ending::PrintedUndelivered, Ending::UncertainDelivered,
                              Ending::UncertainUndelivered, Ending::CutOff,             Ending::Refused};

const char* name_of(Ending e) {
    switch (e) {
        case Ending::PrintedDelivered: return "printed, delivered";
        case Ending::PrintedUndelivered: return "printed, not delivered";
        case Ending::UncertainDelivered: return "may have printed, delivered";
        case Ending::UncertainUndelivered: return "may have printed, not delivered";
        case Ending::CutOff: return "cut off";
        case Ending::Refused: return "refused";
    }
    return "";
}

// One step of the story: a copy claims the job, puts its print's outcome on record, reports it, is
// killed (in the middle of its print: the print is cut off), or ends (normally where the plan says
// so: the tray's end, a signal, a logout; else it is killed too).
enum class Act { Claim, Outcome, Report, Exit, Quit };
struct Event {
    Act act;
    int copy;
    Ending ending = Ending::Refused;  // Outcome, Report
};

// When the second copy ends: it runs on to the end, it ends after the story, or the copy that made
// the last print is killed right after it, before its report.
enum class Exit { RunsOn, AfterStory, AfterPrint };

struct Story {
    std::vector<int> copies;  // the copy of each attempt; the last one ends as `ending`
    Ending ending;
    Exit exit;
};

std::vector<Event> events_of(const Story& s) {
    std::vector<Event> out;
    for (std::size_t i = 0; i < s.copies.size(); ++i) {
        const int c = s.copies[i];
        out.push_back({Act::Claim, c});
        if (i + 1 < s.copies.size()) {
            out.push_back({Act::Outcome, c, Ending::Refused});
        } else if (s.ending == Ending::CutOff) {
            out.push_back({Act::Exit, c});
        } else {
            out.push_back({Act::Outcome, c, s.ending});
            if (s.exit == Exit::AfterPrint)
                out.push_back({Act::Exit, c});
            else if (s.ending != Ending::Refused)
                out.push_back({Act::Report, c, s.ending});
        }
    }
    const bool second = std::count(s.copies.begin(), s.copies.end(), 1) > 0;
    if (second && s.exit == Exit::AfterStory && !(s.ending == Ending::CutOff && s.copies.back() == 1)) out.push_back({Act::Quit, 1});
    return out;
}

// What the person and the program do once the accident came.
enum class Finding { NextStep, Pass, Restart };
struct Plan {
    std::size_t accident_after;  // events before it
    int journal_cut;             // lines kept; -1: the file removed
    Finding finding;
    bool check_after_rest;       // the person checks after the rest of the history
    bool check_after_restart;    // ... after a restart of this copy
    int known_cut;               // before the check, the file of what runs knew cut to lines kept; -1 removed; -2 untouched
    bool normal_ends = false;    // the copies that end between the accident and the check end normally, else are killed
};

std::string describe(const Story& s, const Plan& p) {
    std::ostringstream out;
    out << "attempts by";
    for (int c : s.copies) out << (c == 0 ? " this copy" : " the second copy");
    out << ", the last " << name_of(s.ending)
        << (s.exit == Exit::AfterStory ? ", the second copy ends" : s.exit == Exit::AfterPrint ? ", its copy killed after the print" : "")
        << "; after step "
        << p.accident_after << " the record " << (p.journal_cut < 0 ? std::string("removed") : "cut to " + std::to_string(p.journal_cut) + " lines")
        << ", found by " << (p.finding == Finding::NextStep ? "the next step" : p.finding == Finding::Pass ? "a pass" : "a restart")
        << ", checked " << (p.check_after_rest ? "after the rest" : "at once") << (p.check_after_restart ? " after a restart" : "");
    if (p.known_cut != -2) out << ", the file of what runs knew " << (p.known_cut < 0 ? std::string("removed") : "cut to " + std::to_string(p.known_cut));
    if (p.normal_ends) out << ", ends normal";
    return out.str();
}

struct Attempt {
    std::string id;
    int copy = 0;
    enum class Fate { Underway, Printed, Uncertain, Refused, CutOff } fate = Fate::Underway;
    bool delivered = false;
    // A file or a running copy held a line of it (its begun line, its outcome) through every accident.
    bool known_begun = true;
    bool known_outcome = true;
    bool may_have_printed() const { return fate != Fate::Refused; }
    bool known() const { return known_begun || known_outcome; }
};

std::optional<std::string> content(const std::filesystem::path& file) {
    auto bytes = read_file_bounded(file, 64u << 20);
    if (!bytes) return std::nullopt;
    return *bytes;
}

// Cuts the file back to `keep` whole lines (removes it, below 0); false when that changes nothing.
bool cut_to_lines(const std::filesystem::path& file, int keep) {
    auto bytes = content(file);
    if (!bytes) return false;
    if (keep < 0) return std::filesystem::remove(file);
    std::size_t at = 0;
    for (int i = 0; i < keep; ++i) {
        const auto end = bytes->find('\n', at);
        if (end == std::string::npos) return false;
        at = end + 1;
    }
    if (at >= bytes->size()) return false;
    return ::truncate(file.c_str(), static_cast<off_t>(at)) == 0;
}

// Two copies of the program on one settings folder, the printer and the service: what truly
// happened, and every way the record went against it.
class World {
public:
    explicit World(const std::filesystem::path& dir) {
        app.config_dir = dir;
        journal = dir / FISCAL_JOURNAL_FILE;
        start(0);
    }
    ~World() {
        for (auto& c : copies) c.reset();
    }

    FakeApp app;
    std::filesystem::path journal;
    std::vector<Attempt> truth;
    std::vector<std::string> faults;
    bool known_damaged = false;
    // Whether a copy that ends (Quit, a restart) ends normally, or is killed.
    bool normal_ends = false;

    bool runs(int c) const { return copies[c] != nullptr; }
    bool printing(int c) const { return runs(c) && !copies[c]->printing.empty(); }

    void start(int c) {
        auto copy = std::make_unique<Copy>();
        copy->pid = next_pid++;
        copy->j = std::make_unique<Journal>();
        copy->j->self_as = ProcessIdentity{"boot", copy->pid, static_cast<std::uint64_t>(copy->pid)};
        copy->j->alive_as = [this](const ProcessIdentity& who) {
            return who.boot == "boot" && alive.count(who.pid) > 0 && who.start == static_cast<std::uint64_t>(who.pid);
        };
        // A check never waits here: a print under way ends first (run_before_check).
        copy->j->check_patience = std::chrono::milliseconds(0);
        alive.insert(copy->pid);
        copies[c] = std::move(copy);
        UseJournal use(*copies[c]->j);
        (void)print_journal_ready(app);
    }

    // The copy ends. Ending normally, it takes its last step of the record and owes all it knew:
    // nothing of it may be lost. Killed, a print it has under way is cut off, and after an accident
    // what only its memory held is gone with it, unless it knew of the damage: it then owed it to the
    // file of what runs knew before it was killed (and where that file was itself damaged since, the
    // check says so). A normal end waits for a print under way; one whose print never ends is killed.
    void end(int c, bool normal = false) {
        if (!runs(c)) return;
        normal = normal && !printing(c);
        if (normal) {
            UseJournal use(*copies[c]->j);
            journal_step_at_end(app);
        }
        if (printing(c)) attempt(copies[c]->printing).fate = Attempt::Fate::CutOff;
        const bool owed = normal || (copies[c]->j->damage.has_value() && !known_damaged);
        alive.erase(copies[c]->pid);
        copies[c].reset();
        if (harmed && !owed) count_holders();
    }

    void restart(int c) {
        end(c, normal_ends);
        start(c);
    }

    void claim(int c) {
        if (!runs(c)) start(c);
        Copy& copy = *copies[c];
        UseJournal use(*copy.j);
        auto claimed = journal_claim_print(app, JOB, NUMBER);
        if (!claimed || *claimed != PrintClaim::Claimed) return;
        // The receipt goes to the printer.
        for (const auto& a : truth)
            if (a.may_have_printed() && a.known())
                fault("copy " + std::to_string(c) + " began the job again, over attempt " + a.id + " that may have printed");
        Attempt a;
        a.id = journal_own_print(JOB).value_or("?");
        a.copy = c;
        truth.push_back(a);
        copy.printing = a.id;
        copy.last = a.id;
    }

    void outcome(int c, Ending e) {
        if (!printing(c)) return;
        Copy& copy = *copies[c];
        Attempt& a = attempt(copy.printing);
        UseJournal use(*copy.j);
        PrintStep step = PrintStep::Failed;
        nlohmann::ordered_json body;
        std::optional<JobWarning> warning;
        if (e == Ending::PrintedDelivered || e == Ending::PrintedUndelivered) {
            a.fate = Attempt::Fate::Printed;
            step = PrintStep::Printed;
            body = job_result_body(JobOutcome(PrintedReceipt{"", FISCAL_NUMBER}));
        } else if (e == Ending::UncertainDelivered || e == Ending::UncertainUndelivered) {
            a.fate = Attempt::Fate::Uncertain;
            step = PrintStep::Uncertain;
            body = job_result_body(JobOutcome(fail(std::string("Sprawdz P/1."))));
            warning = JobWarning{UNCERTAIN_WARNING, "Sprawdz P/1."};
        } else {
            a.fate = Attempt::Fate::Refused;
        }
        a.known_outcome = true;
        (void)journal_step(app, JOB, NUMBER, step, body, warning, a.id);
        copy.printing.clear();
    }

    // The report of the copy's last print goes to the service; the record says whether it was taken.
    void report(int c, Ending e) {
        if (!runs(c) || copies[c]->last.empty()) return;
        Copy& copy = *copies[c];
        Attempt& a = attempt(copy.last);
        if (a.fate != Attempt::Fate::Printed && a.fate != Attempt::Fate::Uncertain) return;
        UseJournal use(*copy.j);
        const bool taken = e == Ending::PrintedDelivered || e == Ending::UncertainDelivered;
        if (taken) a.delivered = true;
        (void)journal_step(app, JOB, NUMBER, taken ? PrintStep::Delivered : PrintStep::Undelivered, nullptr, std::nullopt, a.id);
    }

    void run(const Event& e) {
        switch (e.act) {
            case Act::Claim: claim(e.copy); break;
            case Act::Outcome: outcome(e.copy, e.ending); break;
            case Act::Report: report(e.copy, e.ending); break;
            case Act::Exit: end(e.copy); break;
            case Act::Quit: end(e.copy, normal_ends); break;
        }
    }

    bool pass(int c) {
        if (!runs(c)) start(c);
        UseJournal use(*copies[c]->j);
        return static_cast<bool>(print_journal_ready(app));
    }

    // A pass that finds the job listed by the service: the one decision, as a pass acts on it. A
    // print cut off with no reading of the counter is settled as one that may have printed; a print
    // where the decision says so (the printer then refuses it, which changes nothing the reference
    // keeps). Answers the decision the pass ends on.
    JobDecision listed(int c) {
        JobDecision d;
        if (!pass(c)) return d;
        for (int settled = 0; settled < 4; ++settled) {
            {
                UseJournal use(*copies[c]->j);
                d = decide_listed_job(journal_fate(JOB), NUMBER);
                if (d.action != JobAction::SettleCutOff || !d.cut_off) break;
                (void)journal_step(app, JOB, NUMBER, PrintStep::Uncertain, nullptr, JobWarning{CUT_OFF_WARNING, "?"},
                                   d.cut_off->attempt);
            }
        }
        if (d.action == JobAction::Print) {
            claim(c);
            outcome(c, Ending::Refused);
        }
        return d;
    }

    bool damage_on_record() {
        auto note = read_note(journal);
        return note && *note && (*note)->damage;
    }

    // Whatever a file or a running copy holds of each attempt after an accident; what no holder has
    // is lost to it, beyond what any record can know.
    void accident(const std::function<bool()>& harm) {
        if (!harm()) return;
        harmed = true;
        count_holders();
    }

    void count_holders() {
        std::set<std::string> begun, outcome;
        auto take = [&](const std::filesystem::path& file) {
            auto bytes = content(file);
            if (!bytes) return;
            auto read = decode_journal_bytes(*bytes, 1);
            for (const auto& l : read.lines) (l.line.step == PrintStep::Begun ? begun : outcome).insert(l.line.attempt);
        };
        take(journal);
        take(known_path_of(journal));
        for (const auto& copy : copies) {
            if (!copy) continue;
            auto f = copy->j->fates.find(JOB);
            if (f == copy->j->fates.end()) continue;
            for (const auto& [id, a] : f->second.attempts) {
                if (a.begun) begun.insert(id);
                if (a.outcome) outcome.insert(id);
            }
        }
        for (auto& a : truth) {
            a.known_begun = a.known_begun && begun.count(a.id) > 0;
            a.known_outcome = a.known_outcome && outcome.count(a.id) > 0;
        }
    }

    // A person marks the damage checked on the settings page of copy `c`: the one check the stop
    // asks for, and a second only where the first said the file of what runs knew was lost.
    void check(int c) {
        if (!runs(c)) start(c);
        for (int tries = 0; tries < 2; ++tries) {
            Result<FreshJournal> checked = fail(std::string());
            // The check waits for the copies that run: their passes meanwhile put what they know
            // where runs keep it.
            for (int waits = 0; waits < 3; ++waits) {
                {
                    UseJournal use(*copies[c]->j);
                    checked = start_fresh_journal(app);
                }
                if (checked || checked.error().find("Inna kopia") == std::string::npos) break;
                for (int other : {0, 1})
                    if (other != c && runs(other)) (void)pass(other);
            }
            if (checked) return;
            if (!known_damaged) {
                fault("the check was refused: " + checked.error());
                return;
            }
            if (checked.error().find(".known") == std::string::npos) {
                fault("the first check did not say what became of the file of what runs knew: " + checked.error());
                return;
            }
        }
        fault("a second check did not end the stop");
    }

    // Every copy that runs goes on, the copies end, and a last start reads the record.
    void finish() {
        for (int c : {0, 1}) {
            if (!runs(c)) continue;
            if (!pass(c)) fault("copy " + std::to_string(c) + " is still stopped after the check");
            listed(c);
        }
        for (int c : {0, 1}) end(c);
        start(0);
        if (!pass(0)) fault("a start after the check is stopped");
        const JobDecision d = listed(0);
        UseJournal use(*copies[0]->j);
        const auto f = journal_fate(JOB);
        bool may_have = false;
        for (const auto& a : truth) {
            if (!a.known()) continue;
            may_have |= a.may_have_printed();
            const AttemptFate* r = nullptr;
            if (f)
                if (auto it = f->attempts.find(a.id); it != f->attempts.end()) r = &it->second;
            const bool refused_on_record = r && r->outcome && r->outcome->step == PrintStep::Failed;
            switch (a.fate) {
                case Attempt::Fate::Printed:
                    if (a.known_outcome && !(r && r->outcome && r->outcome->step == PrintStep::Printed &&
                                             r->outcome->body.value("fiscalNumber", nlohmann::ordered_json()) == FISCAL_NUMBER))
                        fault("the printed outcome of " + a.id + " with its number was lost");
                    else if (!r || refused_on_record)
                        fault("the print " + a.id + " that printed is not on record as one that may have");
                    break;
                case Attempt::Fate::Uncertain:
                case Attempt::Fate::CutOff:
                case Attempt::Fate::Underway:
                    if (!r || refused_on_record) fault("the print " + a.id + " that may have printed is on record as refused or not at all");
                    break;
                case Attempt::Fate::Refused: break;
            }
            const bool reported_kept = a.fate == Attempt::Fate::Printed || a.fate == Attempt::Fate::Uncertain;
            if (reported_kept && a.known_outcome && !a.delivered) {
                if (r && r->settled && r->settled->step == PrintStep::Delivered) fault("the report of " + a.id + " is on record as delivered");
                // A printed receipt's own report, with its number; for one that may have printed, a
                // report that says so (another print cut off may speak for the job alike).
                const bool waits = d.action == JobAction::Report && f &&
                                   (a.fate == Attempt::Fate::Printed ? f->attempt == a.id : f->has_report());
                if (!waits) fault("the report of " + a.id + " no longer waits for the service");
            }
        }
        if (may_have && f && f->may_print()) fault("the job may print again");
        if (f)
            for (const auto& [id, r] : f->attempts)
                if (r.settled && r.settled->step == PrintStep::Delivered)
                    if (auto it = std::find_if(truth.begin(), truth.end(), [&](const Attempt& a) { return a.id == id; });
                        it == truth.end() || !it->delivered)
                        fault("the report of " + id + " is on record as delivered, which the service never took");
    }

private:
    struct Copy {
        std::int64_t pid = 0;
        std::unique_ptr<Journal> j;
        std::string printing;  // the attempt under way
        std::string last;      // the attempt it printed last
    };
    std::unique_ptr<Copy> copies[2];
    std::set<std::int64_t> alive;
    bool harmed = false;
    std::int64_t next_pid = 1000;

    Attempt& attempt(const std::string& id) {
        for (auto& a : truth)
            if (a.id == id) return a;
        static Attempt none;
        return none;
    }
    void fault(const std::string& what) { faults.push_back(what); }
};

// Whole lines of the file, -1 where there is none.
int lines_in(const std::filesystem::path& file) {
    auto bytes = content(file);
    return bytes ? static_cast<int>(std::count(bytes->begin(), bytes->end(), '\n')) : -1;
}

// Whether cutting a file of `lines` whole lines (-1: none) to `keep` changes it.
bool cut_changes(int lines, int keep) { return lines >= 0 && (keep < 0 || keep < lines); }

// What a history found where its accidents came: the lines of the record, and of the file of what
// runs knew.
struct Seen {
    int journal = -1;
    int known = -1;
};

// Plays one history; answers false where the plan does not apply to it (nothing to cut).
bool play(const Story& story, const Plan& plan, World& w, Seen& seen) {
    const std::vector<Event> events = events_of(story);
    w.normal_ends = plan.normal_ends;
    for (std::size_t i = 0; i < plan.accident_after; ++i) w.run(events[i]);
    seen.journal = lines_in(w.journal);
    bool harmed = false;
    w.accident([&] { return harmed = cut_to_lines(w.journal, plan.journal_cut); });
    if (!harmed) return false;
    std::deque<Event> rest(events.begin() + static_cast<std::ptrdiff_t>(plan.accident_after), events.end());
    auto run_rest = [&] {
        while (!rest.empty()) {
            w.run(rest.front());
            rest.pop_front();
        }
    };
    // A normal end waits for the print under way to end as the story has it.
    auto restart = [&] {
        if (plan.normal_ends && w.printing(0)) {
            auto next = std::find_if(rest.begin(), rest.end(), [&](const Event& e) { return e.copy == 0 && e.act != Act::Claim; });
            if (next != rest.end() && next->act == Act::Outcome) {
                w.run(*next);
                rest.erase(next);
            }
        }
        w.restart(0);
    };
    if (plan.finding == Finding::Pass) (void)w.pass(0);
    if (plan.finding == Finding::Restart) restart();
    if (plan.check_after_rest) run_rest();
    // The person looks once the program shows the stop: a pass of this copy shows it.
    if (!w.damage_on_record()) (void)w.pass(0);
    if (plan.known_cut != -2) {
        seen.known = lines_in(known_path_of(w.journal));
        bool cut = false;
        w.accident([&] { return cut = cut_to_lines(known_path_of(w.journal), plan.known_cut); });
        if (!cut) return false;
        w.known_damaged = true;
    }
    // A check waits for a print under way, in any copy: that print's next step comes first.
    for (int c : {0, 1}) {
        if (!w.printing(c)) continue;
        auto next = std::find_if(rest.begin(), rest.end(), [&](const Event& e) {
            return e.copy == c && (e.act == Act::Outcome || e.act == Act::Exit);
        });
        if (next == rest.end()) continue;
        w.run(*next);
        rest.erase(next);
    }
    if (plan.check_after_restart) restart();
    w.check(0);
    run_rest();
    w.finish();
    return true;
}

std::vector<Story> stories() {
    std::vector<Story> out;
    for (int attempts = 1; attempts <= 3; ++attempts) {
        for (int mask = 0; mask < (1 << attempts); ++mask) {
            std::vector<int> copies;
            for (int i = 0; i < attempts; ++i) copies.push_back((mask >> i) & 1);
            const bool second = mask != 0;
            for (Ending e : ENDINGS)
                for (Exit exit : {Exit::RunsOn, Exit::AfterStory, Exit::AfterPrint}) {
                    if (exit == Exit::AfterStory && !second) continue;
                    if (exit == Exit::AfterPrint && (e == Ending::CutOff || e == Ending::Refused)) continue;
                    out.push_back({copies, e, exit});
                }
        }
    }
    return out;
}

std::vector<Plan> plans(const std::vector<Event>& events) {
    std::vector<Plan> out;
    for (std::size_t after = 1; after <= events.size(); ++after) {
        const bool quits_after = std::any_of(events.begin() + static_cast<std::ptrdiff_t>(after), events.end(),
                                             [](const Event& e) { return e.act == Act::Quit; });
        for (int cut = -1; cut <= 7; ++cut)
            for (Finding finding : {Finding::NextStep, Finding::Pass, Finding::Restart})
                for (bool after_rest : {false, true})
                    for (bool restart : {false, true}) {
                        // Found by the next step only where there is a rest to find it.
                        if (finding == Finding::NextStep && !after_rest) continue;
                        // Ends normal or killed only where a copy ends between the accident and the check.
                        const bool ends = finding == Finding::Restart || restart || (after_rest && quits_after);
                        for (bool normal : {false, true}) {
                            if (normal && !ends) continue;
                            out.push_back({after, cut, finding, after_rest, restart, -2, normal});
                            if (finding == Finding::Pass && !after_rest)
                                for (int known = -1; known <= 7; ++known)
                                    out.push_back({after, cut, finding, after_rest, restart, known, normal});
                        }
                    }
    }
    return out;
}

constexpr int SHARDS = 16;

class JournalHistories : public ::testing::TestWithParam<int> {};

TEST_P(JournalHistories, NoHistoryPrintsTwiceLosesAReportOrStopsForGood) {
    CloudTestScope scope;
    const auto began = std::chrono::steady_clock::now();
    std::size_t played = 0, tried = 0;
    std::size_t group = 0;
    std::size_t shown = 0;
    // What a history holds where its accidents come depends only on what came before them: a cut
    // that would change nothing is known from the first history that came that far, and such a
    // history is not begun again.
    std::map<std::pair<std::size_t, std::size_t>, int> journal_lines;
    std::map<std::tuple<std::size_t, std::size_t, int, Finding, bool, bool, bool>, int> known_lines;
    const std::vector<Story> all = stories();
    for (std::size_t s = 0; s < all.size(); ++s) {
        const Story& story = all[s];
        std::size_t group_after = 0;
        for (const Plan& plan : plans(events_of(story))) {
            // A part plays whole groups of histories that share what comes before their accident.
            if (plan.accident_after != group_after) {
                group_after = plan.accident_after;
                ++group;
            }
            if (static_cast<int>(group % SHARDS) != GetParam()) continue;
            // ORLENTA_HISTORY=<words of a history's description> plays only the histories it names.
            if (const char* only = std::getenv("ORLENTA_HISTORY"); only && describe(story, plan).find(only) == std::string::npos)
                continue;
            const std::pair journal_key{s, plan.accident_after};
            if (auto seen = journal_lines.find(journal_key); seen != journal_lines.end() && !cut_changes(seen->second, plan.journal_cut))
                continue;
            const std::tuple known_key{s, plan.accident_after, plan.journal_cut, plan.finding, plan.check_after_rest,
                                       plan.check_after_restart, plan.normal_ends};
            if (plan.known_cut != -2)
                if (auto seen = known_lines.find(known_key); seen != known_lines.end() && !cut_changes(seen->second, plan.known_cut))
                    continue;
            MemoryDir folder;
            reset_print_journal();
            World world(folder.path);
            ++tried;
            Seen seen;
            const bool applies = play(story, plan, world, seen);
            journal_lines[journal_key] = seen.journal;
            if (plan.known_cut != -2 && cut_changes(seen.journal, plan.journal_cut)) known_lines[known_key] = seen.known;
            if (!applies) continue;
            ++played;
            if (!world.faults.empty() && shown++ < 20)
                ADD_FAILURE() << describe(story, plan) << ":\n  " << world.faults.front() << "\nthe record at the end:\n"
                              << content(world.journal).value_or("(none)") << "the note:\n"
                              << content(note_path_of(world.journal)).value_or("(none)");
        }
    }
    EXPECT_EQ(shown, 0u);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "histories played: " << played << " of " << tried << " in " << took.count() << " ms\n";
    if (!std::getenv("ORLENTA_HISTORY")) EXPECT_GT(played, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, JournalHistories, ::testing::Range(0, SHARDS));

}  // namespace
