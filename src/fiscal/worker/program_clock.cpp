#include "fiscal/worker/program_clock.h"

#include <algorithm>

namespace orlenta {

std::optional<std::int64_t> stored_program_time(std::int64_t value) {
    if (value < 0 || value > PROGRAM_TIME_CEILING) return std::nullopt;
    return value;
}

void ProgramClock::start(std::int64_t base, MonoTime now) {
    base_ = stored_program_time(base).value_or(0);
    anchor_ = base_;
    mark_ = now;
    started_ = true;
}

namespace {

// A monotonic clock never goes back; one that did counts as no time passed.
std::int64_t seconds_since(MonoTime mark, MonoTime mono) {
    const std::int64_t passed = std::chrono::duration_cast<std::chrono::seconds>(mono - mark).count();
    return std::clamp<std::int64_t>(passed, 0, PROGRAM_TIME_CEILING);
}

}  // namespace

std::int64_t ProgramClock::now(MonoTime mono) const {
    if (!started_) return base_;
    return base_ + seconds_since(mark_, mono);
}

std::int64_t ProgramClock::believed(std::int64_t stated, MonoTime mono) const {
    const std::int64_t bound = (started_ ? anchor_ + seconds_since(mark_, mono) : anchor_) + PROGRAM_TIME_SLACK;
    return std::clamp<std::int64_t>(stated, 0, bound);
}

void ProgramClock::catch_up(std::int64_t stated, MonoTime mono) {
    const std::int64_t current = now(mono);
    const std::int64_t target = believed(stated, mono);
    if (target > current) base_ += target - current;
}

void ProgramClock::at_most(std::int64_t most, MonoTime mono) {
    if (started_ && now(mono) > most) start(most, mono);
}

std::int64_t ProgramClock::passed(MonoTime mono) const {
    if (!started_) return anchor_;
    return anchor_ + seconds_since(mark_, mono);
}

void ProgramClock::follow(std::int64_t passed_there, std::int64_t now_there, MonoTime mono) {
    if (!started_) return;
    // Only what truly passed moves the bound of belief: what a copy caught up from the record
    // never raises another's bound, so no two copies ratchet each other on.
    const std::int64_t there = std::clamp<std::int64_t>(passed_there, 0, PROGRAM_TIME_CEILING);
    if (const std::int64_t here = passed(mono); there > here) {
        anchor_ += there - here;
        base_ = std::max(base_, anchor_);
    }
    catch_up(now_there, mono);
}

MonoTime ProgramClock::mono_of(std::int64_t run_time, MonoTime mono) const {
    const std::int64_t age = std::clamp<std::int64_t>(now(mono) - run_time, 0, PROGRAM_TIME_CEILING);
    return mono - std::chrono::seconds(age);
}

}  // namespace orlenta
