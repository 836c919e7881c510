/*
 * Merges journal lines from several sources into one set of job fates and writes them out as a
 * fresh record. Its ways in stamp or rebuild lines and pass them to take, which drops those of
 * closed attempts and joins the rest. Views are settled late, by fates() and leave_out(), because
 * done() reads the settled view. text() encodes the stories, leaves some out if together they are
 * too long, and puts the closings first.
 */
#include "fiscal/worker/fresh_fold.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace orlenta::journal_internal {

// Joins into a copy and compares folded values only, so no view needs settling. A join never
// removes an attempt: equal counts mean equal names, and at() below finds its entry.
bool join_changes(const std::map<std::string, JobFate>& fates, const std::string& job_id,
                  const std::vector<JournalLine>& lines) {
    auto it = fates.find(job_id);
    if (it == fates.end()) return !lines.empty();
    JobFate f = it->second;
    for (const auto& l : lines) join_line(f, l);
    if (f.receipt_number != it->second.receipt_number || f.attempts.size() != it->second.attempts.size()) return true;
    for (const auto& [id, a] : f.attempts)
        if (!a.same_fold(it->second.attempts.at(id))) return true;
    return false;
}

// With 500 bytes vouched for, a line ending at byte 500 is vouched for and one ending at 501 is
// not. Naming comes before take, which looks the attempt up among the closed ones.
void FreshFold::file_line(DecodedLine l, std::uint64_t end) {
    l.line.run_time = run_;
    if (!l.at_known) l.line.at = unix_;
    file_names_.name(l.line);
    take(l.line, end <= vouched_to_);
}

void FreshFold::known_file_line(DecodedLine l, bool vouched) {
    l.line.run_time = run_;
    if (!l.at_known) l.line.at = unix_;
    known_names_.name(l.line);
    take(l.line, vouched);
}

// The closings go in first, so lines of closed attempts are dropped on arrival instead of being
// folded and purged.
void FreshFold::known_fates(const std::map<std::string, JobFate>& known, const ClosedAttempts& closed) {
    for (const auto& l : lines_closing(closed, unix_, run_)) take(l, true);
    for (const auto& [job, f] : known)
        for (const auto& l : lines_of(f)) take(l, true);
}

const std::map<std::string, JobFate>& FreshFold::fates() {
    settle();
    return fates_;
}

void FreshFold::settle() {
    // A job noted here may have been purged or left out since, hence the lookup.
    for (const auto& job : unsettled_)
        if (auto it = fates_.find(job); it != fates_.end()) settle_view(it->second);
    unsettled_.clear();
}

void FreshFold::take(const JournalLine& l, bool vouched) {
    if (l.closes) {
        if (!closed_.join(*l.closes)) return;
        purge_closed(fates_, closed_);
        std::erase_if(vouched_, [&](const std::string& job) { return !fates_.count(job); });
        return;
    }
    if (closed_.closes(l.attempt)) return;
    JobFate& f = fates_[l.job_id];
    join_line(f, l);
    unsettled_.insert(l.job_id);
    // Taken anew at each line, so a job heard of again moves to the back of the order in leave_out
    // and text().
    f.queued_seq = ++seq_;
    if (vouched) vouched_.insert(l.job_id);
    keep_within_limit();
}

std::size_t FreshFold::leave_out(const std::function<bool()>& too_many, const std::function<void(const std::string&)>& leaving) {
    // Rank 0: nothing vouches for it and it is settled; 1: nothing vouches for it; 2: vouched and
    // settled; 3: the rest. Within a rank, the story whose last line came first leaves first.
    settle();
    std::vector<std::tuple<int, std::uint64_t, std::string>> order;
    order.reserve(fates_.size());
    for (const auto& [job, f] : fates_) order.emplace_back((vouched_.count(job) > 0 ? 2 : 0) + (f.done() ? 0 : 1), f.queued_seq, job);
    std::sort(order.begin(), order.end());
    std::size_t left = 0;
    for (const auto& [rank, seq, job] : order) {
        if (!too_many()) break;
        if (leaving) leaving(job);
        fates_.erase(job);
        vouched_.erase(job);
        ++left;
    }
    return left;
}

// A file of more jobs than any clinic keeps is folded in bounded memory all the same.
void FreshFold::keep_within_limit() {
    // Going down to half spares a sort at every further line: at 100,001 jobs, 50,001 leave at
    // once.
    if (fates_.size() <= FOLD_JOBS_LIMIT) return;
    left_out_ += leave_out([&] { return fates_.size() > FOLD_JOBS_LIMIT / 2; });
}

std::string FreshFold::text() {
    std::string closing;
    for (const auto& l : lines_closing(closed_, unix_, run_)) closing += encode_journal_line(l);
    std::map<std::string, std::string> texts;
    std::size_t total = closing.size();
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
    std::string text = std::move(closing);
    text.reserve(total);
    for (const auto& [seq, story] : order) text += *story;
    return text;
}

}  // namespace orlenta::journal_internal
