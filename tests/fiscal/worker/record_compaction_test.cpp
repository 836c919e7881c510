// A start's rewrite of the record keeps what a merge needs: an older copy of the record, joined
// with the rewritten one (the way a person's check joins the file it finds with what the copies
// knew), tells what it told joined with the record before the rewrite. Proven over every small
// story of one job that two processes could write, a rewrite after any of its lines, and every
// earlier state of the file; beside it a job that leaves the record and one that waits for the
// service.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "fiscal/worker/fresh_fold.h"
#include "fiscal/worker/job_decision.h"
#include "fiscal/worker/job_fate.h"
#include "fiscal/worker/result_body.h"

using namespace orlenta;
using namespace orlenta::journal_internal;

namespace {

constexpr std::int64_t DAY = 86'400;
constexpr std::int64_t KEEP = 35 * DAY;
constexpr std::int64_t NOW = 40 * DAY;
const std::string P = "0123456789abcdef";
const std::string Q = "fedcba9876543210";

JournalLine line(const std::string& job, PrintStep step, const std::string& attempt, std::int64_t run) {
    JournalLine l;
    l.job_id = job;
    l.receipt_number = "P/" + job;
    l.step = step;
    l.at = 1'700'000'000 + run;
    l.run_time = run;
    l.attempt = attempt;
    if (step == PrintStep::Begun) l.by = ProcessIdentity{"boot", attempt.starts_with(P) ? 1 : 2, 1};
    if (step == PrintStep::Printed) l.body = job_result_body(JobOutcome(PrintedReceipt{"", "77"}));
    if (step == PrintStep::Uncertain) {
        l.body = job_result_body(JobOutcome(fail(std::string("Sprawdz."))));
        l.warning = JobWarning{UNCERTAIN_WARNING, "Sprawdz."};
    }
    return l;
}

// Every story of job "j" of up to `most` lines that the step rules let two processes write: prints
// begun by either, each refused, printed or maybe printed, a refusal with no print begun, reports
// of a printed receipt not taken, taken or given up, a warning checked.
void stories(std::vector<JournalLine>& story, std::map<std::string, std::uint64_t>& counts, std::size_t most,
             const std::function<void(const std::vector<JournalLine>&)>& each) {
    each(story);
    if (story.size() >= most) return;
    JobFate fate;
    for (const auto& l : story) fold_line(fate, l);
    const std::optional<JobFate> now = story.empty() ? std::nullopt : std::optional<JobFate>(fate);
    const std::int64_t run = NOW - 10 + static_cast<std::int64_t>(story.size());
    auto go = [&](JournalLine l) {
        story.push_back(std::move(l));
        stories(story, counts, most, each);
        story.pop_back();
    };
    for (const std::string& prefix : {P, Q}) {
        const std::string name = prefix + "-" + std::to_string(counts[prefix] + 1);
        if (!step_allowed(now, name, PrintStep::Begun)) continue;
        ++counts[prefix];
        go(line("j", PrintStep::Begun, name, run));
        --counts[prefix];
    }
    if (step_allowed(now, NOT_BEGUN_ATTEMPT, PrintStep::Failed)) go(line("j", PrintStep::Failed, NOT_BEGUN_ATTEMPT, run));
    if (!now) return;
    for (const auto& [id, a] : fate.attempts) {
        for (PrintStep s : {PrintStep::Printed, PrintStep::Uncertain, PrintStep::Failed, PrintStep::Undelivered,
                            PrintStep::Delivered, PrintStep::GivenUp})
            if (a.begun && step_allowed(now, id, s)) go(line("j", s, id, run));
        for (const auto& w : fate.standing_warnings())
            if (w.attempt == id && step_allowed(now, id, PrintStep::Checked, w.warning.kind)) {
                JournalLine c = line("j", PrintStep::Checked, id, run);
                c.checks = w.warning.kind;
                go(c);
            }
    }
}

std::map<std::string, JobFate> fold_all(const std::vector<JournalLine>& lines) {
    std::map<std::string, JobFate> fates;
    for (const auto& l : lines) fold_line(fates[l.job_id], l);
    return fates;
}

// What a pass does with a job, listed by the service and not: the decision, the report and what
// stands on it.
std::string what_a_pass_does(const std::map<std::string, JobFate>& fates, const std::string& job) {
    auto it = fates.find(job);
    const std::optional<JobFate> f = it == fates.end() ? std::nullopt : std::optional<JobFate>(it->second);
    const JobDecision d = decide_listed_job(f, "P/" + job);
    std::ostringstream out;
    out << "action " << static_cast<int>(d.action) << ", report " << d.report_body.dump() << ", warning '" << d.warning << "'";
    if (d.cut_off) out << ", cut off " << d.cut_off->attempt;
    if (f) {
        out << ", waits for the service " << f->in_outbox() << ", cut off " << f->cut_off() << ", standing:";
        for (const auto& w : f->standing_warnings()) out << " " << w.attempt << "/" << w.warning.kind;
    }
    return out.str();
}

// Nothing to do for a job that left the record: it is not there, or there as settled.
bool nothing_to_do(const std::map<std::string, JobFate>& fates, const std::string& job) {
    auto it = fates.find(job);
    return it == fates.end() || (!it->second.in_outbox() && !it->second.unfinished() && !it->second.warning_stands());
}

// An older copy of the file (`earlier`) joined with what a copy knows of the record, as memory
// holds it or as the file of what runs knew keeps it.
std::map<std::string, JobFate> joined(const std::vector<JournalLine>& earlier, const std::map<std::string, JobFate>& known,
                                      const ClosedAttempts& closed, bool as_file) {
    FreshFold fold(NOW, 1'800'000'000);
    for (const auto& l : earlier) fold.file_line(DecodedLine{l, true, true, std::nullopt}, 0);
    if (!as_file) {
        fold.known_fates(known, closed);
    } else {
        std::string text;
        for (const auto& l : lines_closing(closed, 1'800'000'000, NOW)) text += encode_journal_line(l);
        for (const auto& [job, f] : known)
            for (const auto& l : lines_of(f)) text += encode_journal_line(l);
        const DecodedBytes read = decode_journal_bytes(text, 1);
        EXPECT_FALSE(read.damage) << *read.damage;
        for (const auto& l : read.lines) fold.known_file_line(l, true);
    }
    return fold.fates();
}

std::string told(const std::vector<JournalLine>& lines) {
    std::string text;
    for (const auto& l : lines) text += std::string(step_name(l.step)) + " " + l.job_id + "/" + l.attempt + "; ";
    return text;
}

}  // namespace

TEST(RecordCompaction, AnOlderCopyJoinedWithTheRewrittenRecordTellsWhatItDidBefore) {
    // Steps long past: a job delivered (it leaves the record) and one whose report still waits.
    const std::vector<JournalLine> others = {
        line("gone", PrintStep::Begun, P + "-1", 0),   line("gone", PrintStep::Printed, P + "-1", 0),
        line("waits", PrintStep::Begun, P + "-2", 0),  line("waits", PrintStep::Printed, P + "-2", 0),
        line("gone", PrintStep::Delivered, P + "-1", 0),
    };
    std::vector<JournalLine> story;
    std::map<std::string, std::uint64_t> counts{{P, 2}, {Q, 1}};
    std::size_t checked = 0, shown = 0;
    stories(story, counts, 6, [&](const std::vector<JournalLine>& j_lines) {
        std::vector<JournalLine> all = others;
        all.insert(all.end(), j_lines.begin(), j_lines.end());
        const auto before = fold_all(all);
        // The rewrite comes after any line of the story; the story goes on after it.
        for (std::size_t at = 0; at <= j_lines.size(); ++at) {
            std::vector<JournalLine> read(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(others.size() + at));
            auto after = fold_all(read);
            ClosedAttempts closed;
            compact_record(after, closed, NOW, KEEP);
            ASSERT_FALSE(after.count("gone"));
            for (std::size_t i = others.size() + at; i < all.size(); ++i) {
                ASSERT_FALSE(closed.closes(all[i].attempt)) << "a closed attempt took a step: " << told(all);
                fold_line(after[all[i].job_id], all[i]);
            }
            // Every earlier state of the file, from none to the record the rewrite read.
            for (std::size_t e = 0; e <= read.size(); ++e) {
                const std::vector<JournalLine> earlier(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(e));
                for (bool as_file : {false, true}) {
                    const auto want = joined(earlier, before, {}, as_file);
                    const auto got = joined(earlier, after, closed, as_file);
                    ++checked;
                    bool same = nothing_to_do(got, "gone");
                    for (const char* job : {"j", "waits"}) same = same && what_a_pass_does(want, job) == what_a_pass_does(got, job);
                    if (!same && shown++ < 10)
                        ADD_FAILURE() << "story: " << told(j_lines) << "\nrewritten after " << at << " of its lines, joined with the first "
                                      << e << " lines of the file" << (as_file ? " (as a file)" : "") << "\nbefore: "
                                      << what_a_pass_does(want, "j") << "\nafter:  " << what_a_pass_does(got, "j")
                                      << "\nthe job that left: " << what_a_pass_does(got, "gone");
                }
            }
        }
    });
    EXPECT_EQ(shown, 0u);
    EXPECT_GT(checked, 0u);
}
