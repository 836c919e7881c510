#pragma once
// What the print journal's own files share (print_journal.cpp, journal_damage.cpp): the one
// journal in memory and the steps on it. Nothing outside the journal includes this.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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

namespace orlenta::journal_internal {

struct Journal {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, JobFate> fates;
    std::uint64_t seq = 0;
    // The file as last read: which one, the end of its last whole line, the bytes before it and
    // the checksum of its last line.
    std::optional<FileId> file;
    off_t read_to = 0;
    std::string tail;
    std::uint64_t last_line = line_sum("");
    // Steps that count in memory and failed to reach the file; written before any other.
    std::vector<JournalLine> unwritten;
    // Damage stands until a person's look ends it (start_fresh_journal), whatever a fresh
    // reading finds meanwhile; it is on record in the note.
    std::optional<std::string> damage;
    // What became of the file of what a run knew when it found the damage; part of the damage.
    KnownFile known = KnownFile::None;
    // How this run wrote that file, as the note keeps it.
    std::optional<Vouch> known_as;
    ProgramClock clock;
    std::optional<MonoTime> time_saved;
    // The jobs this process has claimed and whose outcome is not on record yet.
    std::set<std::string> printing;
};

// The one journal of the process; every use holds its mutex.
Journal& JOURNAL();

MonoTime mono_now();
std::int64_t run_now(const Journal& j);

Result<std::filesystem::path> journal_path(AppHandle& app);

// What memory knows of the file, as a note.
Note note_of(const Journal& j);

// Starts the program's own time, once, from the note (none: what an earlier version kept).
void start_program_clock(Journal& j, const std::filesystem::path& path, const std::optional<Note>& note);

// Forgets the file as read and every fate it told, the damage too.
void forget_what_was_read(Journal& j);

// Under the journal's mutex: opens and locks the file and brings memory up to what it holds now,
// also what another process appended or rewrote. The file stays locked while the result lives.
Result<LockedFile> lock_and_read(Journal& j, const std::filesystem::path& path, bool create);

// The lines that make up each job's fate, the job changed longest ago first.
std::string file_text_of(const std::map<std::string, JobFate>& fates);

std::string read_failure(const std::string& cause);
std::string write_failure(const std::string& cause);

// Where a run that found damage keeps what it knew of every job: part of the damage until a
// person's check has taken it in.
std::filesystem::path known_path_of(const std::filesystem::path& journal);

// Puts the damage of `cause` on record with what memory knows of every job, and answers the
// damage's text (the first damage found, when one stands already).
std::string damage(Journal& j, const std::filesystem::path& path, const std::string& cause);

}  // namespace orlenta::journal_internal
