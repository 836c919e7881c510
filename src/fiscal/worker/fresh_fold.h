#pragma once
// The fresh record that a person's check starts after damage: one merge of every job's story from
// the damaged file, from what runs knew and from what this copy knows, and the rule by which it
// makes room under its limit. The merge is a join of sets of lines, each naming the print attempt
// it belongs to: the same lines in any order, or a line twice, give the same record, so no source
// undoes another by coming later.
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

// Whether joining the lines into the job's fate on record (none: nothing on record) changes it.
bool join_changes(const std::map<std::string, JobFate>& fates, const std::string& job_id,
                  const std::vector<JournalLine>& lines);

class FreshFold {
public:
    // `run_now` and `unix_now`: the program's own time and the date now, which lines read from a
    // file count as of. `vouched_to`: how much of the damaged file the program's note vouches for.
    FreshFold(std::int64_t run_now, std::int64_t unix_now, std::uint64_t vouched_to = 0)
        : run_(run_now), unix_(unix_now), vouched_to_(vouched_to) {}

    // A line of the damaged file as it stands, ending at byte `end` of it. Its times are not
    // believed: it counts as of now.
    void file_line(DecodedLine line, std::uint64_t end);
    // A line of the file of what runs knew (its times are no more believed than the damaged
    // file's); `vouched` when the note vouches for that file.
    void known_file_line(DecodedLine line, bool vouched);
    // What a copy knows of every job and of the attempts that are over, vouched for by the copy itself.
    void known_fates(const std::map<std::string, JobFate>& known, const ClosedAttempts& closed);

    const std::map<std::string, JobFate>& fates();
    // The attempts that are over, as every source said: no line of them counts.
    const ClosedAttempts& closed() const { return closed_; }
    // Stories left out for room so far.
    std::size_t left_out() const { return left_out_; }

    // The fresh record's text: the attempts that are over, then each job's story once in the order
    // its lines came, under FRESH_RECORD_LIMIT. Where the stories do not fit, those nothing vouches for leave before any
    // that the note vouches for or a run knew; among each, the settled (`JobFate::done`) leave
    // before the rest, the oldest first.
    std::string text();

private:
    void take(const JournalLine& line, bool vouched);
    void settle();
    std::size_t leave_out(const std::function<bool()>& too_many, const std::function<void(const std::string&)>& leaving = {});
    void keep_within_limit();

    std::int64_t run_;
    std::int64_t unix_;
    std::uint64_t vouched_to_;
    // Each file names the lines of earlier versions in its own order.
    LegacyAttempts file_names_;
    LegacyAttempts known_names_;
    std::map<std::string, JobFate> fates_;
    ClosedAttempts closed_;
    // Jobs whose view is not read off their attempts yet: it is, once, when asked for.
    std::set<std::string> unsettled_;
    // The jobs with a line the note vouches for, or that a run knew of.
    std::set<std::string> vouched_;
    std::uint64_t seq_ = 0;
    std::size_t left_out_ = 0;
};

}  // namespace orlenta::journal_internal
