#pragma once
// The fresh record that a person's check starts after damage: one fold of every job's story from
// the damaged file and from what runs knew, and the rule by which it makes room under its limit.
// Read here in one place: which line of what a run knew joins a story on record, and which
// stories leave first when they do not all fit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "fiscal/worker/job_fate.h"
#include "fiscal/worker/journal_line.h"

namespace orlenta::journal_internal {

// A fresh record stays far below what is read at once, with room to grow: a record of this size
// already holds many times the jobs a clinic keeps for the weeks a delivered job stays on record.
inline constexpr std::size_t FRESH_RECORD_LIMIT = 16u << 20;
// Jobs the fold holds in memory at most, whatever the files hold: more than the fresh record takes.
inline constexpr std::size_t FOLD_JOBS_LIMIT = 100'000;

// Adds a line of what a run knew to the story on record. `told` is what that run's own lines said
// of the job before this one (none: this is its first line of the job). The line joins only where
// it continues the story as the record has it: the record stands where that run's story stood (the
// same state, the same print begun by the same process, the same warning, checked or not) and the
// step table lets it follow, or it is the counter read again by the process whose print is under
// way on record. So an outcome joins only the attempt it belongs to, a check only the warning it
// checked, and nothing older undoes a later line on record. A job the record does not hold takes
// the line as it stands. What a line left out says for good is kept all the same: that the job was
// reported (it never prints again), and its warning where the story has none.
void fold_known_line(std::optional<JobFate>& on_record, const std::optional<JobFate>& told, const JournalLine& line);

class FreshFold {
public:
    // `vouched_to`: how much of the damaged file the program's note vouches for.
    explicit FreshFold(std::int64_t run_now, std::uint64_t vouched_to = 0) : run_(run_now), vouched_to_(vouched_to) {}

    // A line of the damaged file as it stands, ending at byte `end` of it. Its times are not
    // believed: it counts as of now.
    void file_line(DecodedLine line, std::uint64_t end);
    // A line of what a run knew, read from a file (its times are no more believed than the damaged
    // file's); `vouched` when the note vouches for that file.
    void known_file_line(DecodedLine line, bool vouched);
    // What this process knows of every job, a run's knowledge vouched for by the run itself.
    void known_fates(const std::map<std::string, JobFate>& known);
    // Ends one run's knowledge: the next lines of what a run knew tell another story.
    void end_of_known() { told_.clear(); }

    const std::map<std::string, JobFate>& fates() const { return fates_; }
    // Stories left out for room so far.
    std::size_t left_out() const { return left_out_; }

    // The fresh record's text, each job's story once in the order its lines came, under
    // FRESH_RECORD_LIMIT. Where the stories do not fit, those nothing vouches for leave before any
    // that the note vouches for or a run knew; among each, the settled (`JobFate::done`) leave
    // before the rest, the oldest first.
    std::string text();

private:
    void known_line(const JournalLine& line, bool vouched);
    std::size_t leave_out(const std::function<bool()>& too_many, const std::function<void(const std::string&)>& leaving = {});
    void keep_within_limit();

    std::int64_t run_;
    std::uint64_t vouched_to_;
    std::map<std::string, JobFate> fates_;
    // What the run whose knowledge is being folded said of each job so far.
    std::map<std::string, JobFate> told_;
    // The jobs with a line the note vouches for, or that a run knew of.
    std::set<std::string> vouched_;
    std::uint64_t seq_ = 0;
    std::size_t left_out_ = 0;
};

}  // namespace orlenta::journal_internal
