#pragma once
// What the print journal's own files share (print_journal.cpp, journal_damage.cpp): the one
// journal in memory and the steps on it. Nothing outside the journal includes this, but for tests
// that play several copies of the program in one process (UseJournal).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fiscal/worker/job_fate.h"
#include "fiscal/worker/journal_file.h"
#include "fiscal/worker/journal_line.h"
#include "fiscal/worker/journal_note.h"
#include "fiscal/worker/program_clock.h"
#include "host/app_handle.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace orlenta::journal_internal {

// How long a person's check waits for a copy's print under way, or a step of it, to end.
inline constexpr std::chrono::milliseconds CHECK_PATIENCE{std::chrono::minutes(2)};

// This process's print under way of a job: its attempt, and the settings folder held shared
// until its outcome is on record, so that no check makes a fresh record that could miss it.
struct Printing {
    std::string attempt;
    UniqueFd hold;
};

struct Journal {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, JobFate> fates;
    std::uint64_t seq = 0;
    // The file as last read: which one, the end of its last whole line, the bytes before it and
    // the checksum of its last line.
    std::optional<FileId> file;
    // That file kept open (pin_file), so that its identity names no other file while it is known.
    UniqueFd pinned;
    off_t read_to = 0;
    std::string tail;
    std::uint64_t last_line = line_sum("");
    // While a start reads back the file it rewrote: the one it replaced.
    std::optional<FileId> rewrote;
    // Names the attempts of the file's lines of earlier versions, in the file's order.
    LegacyAttempts legacy;
    // The attempts a rewrite of the record left out: no line of them, from any file, counts.
    ClosedAttempts closed;
    // Steps that count in memory and failed to reach the file; written before any other.
    std::vector<JournalLine> unwritten;
    // Damage stands until a person's look ends it (start_fresh_journal, in this copy or another),
    // whatever a fresh reading finds meanwhile; it is on record in the note.
    std::optional<std::string> damage;
    // What the note said of the file of what runs knew when this copy last wrote or read it.
    KnownFile known = KnownFile::None;
    std::optional<Vouch> known_as;
    // The check that last ended a damage, as the note said when this copy last looked: a note
    // that names another one tells of a check made since.
    std::string checked;
    ProgramClock clock;
    std::optional<MonoTime> time_saved;
    // The jobs this process has claimed and whose outcome is not on record yet.
    std::map<std::string, Printing> printing;
    // The folder held shared while this copy may know what no file does: from its reading of a
    // record until it has put what it knows where runs keep it, once a damage is on record. A
    // person's check, which takes the folder whole, waits for every copy that runs.
    UniqueFd presence;
    // How deeply this copy's steps hold the record's lock (RecordLock): taken once, however deep.
    int record_held = 0;
    // Who this copy is: this process, unless a test plays several copies in one.
    std::optional<ProcessIdentity> self_as;
    std::function<bool(const ProcessIdentity&)> alive_as;
    std::chrono::milliseconds check_patience = CHECK_PATIENCE;
    // For tests that play what other copies and a person do between two lock operations of this
    // copy: called where it takes or lets go of a lock of the record (the record's lock, the
    // folder's hold and the file's lock at a normal end), holding none of this copy's own mutexes
    // but `mu`.
    std::function<void()> at_lock_boundary;
    void lock_boundary() const {
        if (at_lock_boundary) at_lock_boundary();
    }
    // The names of the attempts this copy begins: a prefix of its own and a count. Named under a
    // lock of their own: a decision made under `mu` names its new attempt too.
    std::mutex names_mu;
    std::string attempt_prefix;
    std::int64_t prefix_pid = 0;
    std::uint64_t attempts_named = 0;

    const ProcessIdentity& me() const;
    bool alive(const ProcessIdentity& who) const;
    // A name for an attempt no process has used.
    std::string new_attempt();
};

// The journal of the process (or of the copy a test plays on this thread); every use holds its mutex.
Journal& JOURNAL();

// For tests that play several copies of the program in one process: while it lives, the journal
// calls of this thread act as the copy `j`.
class UseJournal {
public:
    explicit UseJournal(Journal& j);
    ~UseJournal();
    UseJournal(const UseJournal&) = delete;
    UseJournal& operator=(const UseJournal&) = delete;

private:
    Journal* before_;
};

// The record's lock (lock_record) held by this copy while it lives: a read, join and write of the
// note and of the file of what runs knew that no other copy and no check comes between. Nested
// holders of one copy share the outermost one.
class RecordLock {
public:
    RecordLock(Journal& j, const std::filesystem::path& journal);
    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    Journal& j_;
    UniqueFd fd_;
};

// Sixteen hex digits no process has used: an attempt's prefix, a check's name.
std::string random_name();

MonoTime mono_now();
std::int64_t run_now(const Journal& j);

Result<std::filesystem::path> journal_path(AppHandle& app);

// What memory knows of the file, as a note.
Note note_of(const Journal& j);

// The note carries this copy's time now, vouched for by this copy while it runs.
void stamp_time(Note& note, const Journal& j);

// Another copy that runs put its time on the note: this copy's time is one with it, never behind.
void follow_time_of(Journal& j, const Note& note);

// Starts the program's own time, once, from the note (none: what an earlier version kept).
void start_program_clock(Journal& j, const std::filesystem::path& path, const std::optional<Note>& note);

// Forgets the file as read and every fate it told, the damage too.
void forget_what_was_read(Journal& j);

// A job's fate as the record has it, with the prints under way in this process and in others
// that still run.
std::optional<JobFate> fate_in(const Journal& j, const std::string& job_id);

// Under the journal's mutex: opens and locks the file and brings memory up to what it holds now,
// also what another process appended or rewrote, and heeds the note: a damage another copy put
// on record stops this one, and a check another copy made ends this one's stop (what this copy
// knows joins the fresh record). The file stays locked while the result lives.
Result<LockedFile> lock_and_read(Journal& j, const std::filesystem::path& path, bool create);

// The lines that say which attempts are over, then those that make up each job's fate, the job
// changed longest ago first; `run` the program's own time now.
std::string file_text_of(const std::map<std::string, JobFate>& fates, const ClosedAttempts& closed, std::int64_t run);

std::string read_failure(const std::string& cause);
std::string write_failure(const std::string& cause);

// Where runs that found damage keep what they knew of every job: part of the damage until a
// person's check has taken it in.
std::filesystem::path known_path_of(const std::filesystem::path& journal);

// Puts the damage of `cause` on record with what memory knows of every job, and answers the
// damage's text (the first damage found, when one stands already).
std::string damage(Journal& j, const std::filesystem::path& path, const std::string& cause);

// A damage another copy put on record (the note on disk says it): this copy stops too, and what
// it knows joins the file of what runs knew.
std::string take_up_damage(Journal& j, const std::filesystem::path& path, const Note& note);

// While a damage stands: what this copy knows that the file of what runs knew lacks goes into it,
// and a note that lost the damage (removed, garbled, put back) has it again.
void keep_damage_on_record(Journal& j, const std::filesystem::path& path);

// The note follows what this copy wrote or read of the journal, unless a damage went on record
// meanwhile that this copy has not taken up yet: that note stands, and the next step takes it up.
// Answers whether the note was written.
bool follow_with_note(Journal& j, const std::filesystem::path& path);

}  // namespace orlenta::journal_internal
