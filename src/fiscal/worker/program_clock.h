#pragma once
// The program's own time, which ages the print journal's jobs: seconds on the monotonic clock while
// the program runs, summed across runs. It moves only by time that passed: a time the record
// states (a line's, the journal note's) is believed only as far as this run's own time, and a
// moment's slack for a copy of the program running beside this one, can account for, so no
// planted or damaged value makes a job old enough to leave the record. Sums cannot overflow.
#include <cstdint>
#include <optional>

#include "util/clock.h"

namespace orlenta {

// Where an earlier version kept the program's own time; read only while no journal note says it.
inline constexpr const char* FISCAL_TIME_FILE = "fiscal_time.json";
// No stored time is believed beyond this (about 60 years): far past any real sum, and a monotonic
// time point that far back still fits in nanoseconds.
inline constexpr std::int64_t PROGRAM_TIME_CEILING = 2'000'000'000;
// How far ahead of this run's own time another copy's line may be: the time it saved last, plus
// what passed before it wrote it.
inline constexpr std::int64_t PROGRAM_TIME_SLACK = 300;

class ProgramClock {
public:
    bool started() const { return started_; }
    // Goes on from `base` seconds (a value past the ceiling is not believed: 0), from now on.
    void start(std::int64_t base, MonoTime now);
    std::int64_t now(MonoTime mono) const;
    // A time the record states, as far as it is believed.
    std::int64_t believed(std::int64_t stated, MonoTime mono) const;
    // Another copy's step later than this run's time: the time goes on from there, never back.
    void catch_up(std::int64_t stated, MonoTime mono);
    // A start from a stored time that the record does not bear out beyond `most`: the time goes
    // on from `most` instead, and nothing beyond it is believed.
    void at_most(std::int64_t most, MonoTime mono);
    // The time that truly passed: what the run began from and what its own clock measured since,
    // without what it caught up from the record.
    std::int64_t passed(MonoTime mono) const;
    // Another copy that runs beside this one is at `passed_there` of time that truly passed and
    // `now_there` of its own time: this run's time is one with it, never behind, and what it
    // believes of the record's times moves with it. Neither runs ahead of the other by more than
    // the slack, however often they follow each other.
    void follow(std::int64_t passed_there, std::int64_t now_there, MonoTime mono);
    // The monotonic time point of a moment of the program's own time (never in the future).
    MonoTime mono_of(std::int64_t run_time, MonoTime mono) const;
    void reset() { *this = ProgramClock{}; }

private:
    bool started_ = false;
    std::int64_t base_ = 0;
    // What the run began from: the bound of what is believed moves only with time that passed,
    // never with a time caught up from the record.
    std::int64_t anchor_ = 0;
    MonoTime mark_{};
};

// A stored time as a believable number: negative or past the ceiling is none.
std::optional<std::int64_t> stored_program_time(std::int64_t value);

}  // namespace orlenta
