#include "fiscal/worker/fresh_fold.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "cloud/token.h"

namespace orlenta::journal_internal {

namespace {

// Where a story stands: its state, the print it is on (begun or not, and by which process) and
// its warning, checked or not.
bool at_the_same_point(const JobFate& a, const JobFate& b) {
    return a.state == b.state && a.begun_at.has_value() == b.begun_at.has_value() && a.begun_by == b.begun_by &&
           a.warning == b.warning && a.warning_checked == b.warning_checked;
}

bool continues(const JobFate& on_record, const std::optional<JobFate>& told, const JournalLine& l) {
    // The process that began the print on record reads its counter again only while that print is
    // under way, and writes each reading before anything else: its own reading is never older than
    // one on file, whatever else that run knew.
    if (l.step == PrintStep::Begun && on_record.unfinished() && l.by && on_record.begun_by == l.by) return true;
    return told && at_the_same_point(on_record, *told) && step_allowed(std::optional(on_record), l.step);
}

}  // namespace

void fold_known_line(std::optional<JobFate>& on_record, const std::optional<JobFate>& told, const JournalLine& l) {
    if (!on_record || continues(*on_record, told, l)) {
        if (!on_record) on_record.emplace();
        fold_line(*on_record, l);
        return;
    }
    if (l.step != PrintStep::Begun && l.step != PrintStep::Failed && l.step != PrintStep::Checked) on_record->reported = true;
    if (l.warning && !on_record->warning) {
        on_record->warning = l.warning;
        on_record->warning_checked = false;
    }
}

void FreshFold::file_line(DecodedLine l, std::uint64_t end) {
    l.line.run_time = run_;
    if (!l.at_known) l.line.at = unix_now();
    JobFate& f = fates_[l.line.job_id];
    fold_line(f, l.line);
    f.queued_seq = ++seq_;
    if (end <= vouched_to_) vouched_.insert(l.line.job_id);
    keep_within_limit();
}

void FreshFold::known_file_line(DecodedLine l, bool vouched) {
    l.line.run_time = run_;
    if (!l.at_known) l.line.at = unix_now();
    known_line(l.line, vouched);
}

void FreshFold::known_fates(const std::map<std::string, JobFate>& known) {
    for (const auto& [job, f] : known)
        for (const auto& l : lines_of(f)) known_line(l, true);
    end_of_known();
}

void FreshFold::known_line(const JournalLine& l, bool vouched) {
    auto it = fates_.find(l.job_id);
    std::optional<JobFate> f = it == fates_.end() ? std::nullopt : std::optional(it->second);
    auto said = told_.find(l.job_id);
    fold_known_line(f, said == told_.end() ? std::nullopt : std::optional(said->second), l);
    fold_line(told_[l.job_id], l);
    f->queued_seq = ++seq_;
    fates_[l.job_id] = std::move(*f);
    if (vouched) vouched_.insert(l.job_id);
    keep_within_limit();
}

std::size_t FreshFold::leave_out(const std::function<bool()>& too_many, const std::function<void(const std::string&)>& leaving) {
    // Rank 0: nothing vouches for it and it is settled; 1: nothing vouches for it; 2: vouched and
    // settled; 3: the rest. Within a rank, the story whose last line came first leaves first.
    std::vector<std::tuple<int, std::uint64_t, std::string>> order;
    order.reserve(fates_.size());
    for (const auto& [job, f] : fates_) order.emplace_back((vouched_.count(job) > 0 ? 2 : 0) + (f.done() ? 0 : 1), f.queued_seq, job);
    std::sort(order.begin(), order.end());
    std::size_t left = 0;
    for (const auto& [rank, seq, job] : order) {
        if (!too_many()) break;
        if (leaving) leaving(job);
        fates_.erase(job);
        told_.erase(job);
        vouched_.erase(job);
        ++left;
    }
    return left;
}

// A file of more jobs than any clinic keeps is folded in bounded memory all the same.
void FreshFold::keep_within_limit() {
    if (fates_.size() <= FOLD_JOBS_LIMIT) return;
    left_out_ += leave_out([&] { return fates_.size() > FOLD_JOBS_LIMIT / 2; });
}

std::string FreshFold::text() {
    std::map<std::string, std::string> texts;
    std::size_t total = 0;
    for (const auto& [job, f] : fates_) {
        std::string& text = texts[job];
        for (const auto& l : lines_of(f)) text += encode_journal_line(l);
        total += text.size();
    }
    // A line's room is left: a start that rewrites the record puts a first line before it.
    left_out_ += leave_out([&] { return total > FRESH_RECORD_LIMIT - JOURNAL_LINE_LIMIT; },
                           [&](const std::string& job) { total -= texts[job].size(); });
    std::vector<std::pair<std::uint64_t, const std::string*>> order;
    for (const auto& [job, f] : fates_) order.emplace_back(f.queued_seq, &texts[job]);
    std::sort(order.begin(), order.end());
    std::string text;
    text.reserve(total);
    for (const auto& [seq, story] : order) text += *story;
    return text;
}

}  // namespace orlenta::journal_internal
