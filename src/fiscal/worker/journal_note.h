#pragma once
// The program's own note beside the print journal (FISCAL_JOURNAL_NOTE_FILE): how long the journal
// was and how its last line read when the program last wrote it, which file it was, the program's
// own time, and damage on record. Only the print journal reads and writes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fiscal/worker/journal_line.h"
#include "util/result.h"

namespace orlenta {

// The program's own note of where the journal stood when it last wrote: its length, the last
// line's checksum, the file it was, the program's own time, and damage found in it. A journal
// missing, shorter than noted or not ending as noted at a start is damage; the damage on record
// stops every start until a person marks it checked.
inline constexpr const char* FISCAL_JOURNAL_NOTE_FILE = "fiscal_journal.note.json";
// The lock that orders every copy's reading and writing of the note and of the file of what runs
// knew (lock_record); it means nothing but its lock.
inline constexpr const char* FISCAL_JOURNAL_LOCK_FILE = "fiscal_journal.lock";
// Room kept on the disk for the note, given up only to put damage on record on a full disk.
inline constexpr const char* FISCAL_JOURNAL_ROOM_FILE = "fiscal_journal.room";

}  // namespace orlenta

namespace orlenta::journal_internal {

// FNV-1a of `bytes`; given the sum of the bytes before them, the sum of both together.
inline constexpr std::uint64_t EMPTY_SUM = 0xcbf29ce484222325ull;
std::uint64_t line_sum(std::string_view bytes, std::uint64_t sum_before = EMPTY_SUM);

// The checksum of the last whole line of `bytes` (which end with a line break, or are empty).
std::uint64_t last_line_sum(std::string_view bytes);

// What became of the file in which runs that found damage keep what they knew (the journal's name
// with ".known"): none was written; one is being written (a crash before it is vouched for loses
// it); one was, and the check reads it; it was lost, and the staff was told so.
enum class KnownFile { None, Pending, Written, LossTold };

// How the program wrote a file it trusts later: its length and the sum of its bytes. A file that
// differs is not the one written.
struct Vouch {
    std::uint64_t length = 0;
    std::uint64_t sum = EMPTY_SUM;
    bool operator==(const Vouch&) const = default;
};

// Whose program time a note carries, and how much of it truly passed (ProgramClock::passed): a
// copy that still runs vouches for it, and every other copy goes on from there.
struct NoteClock {
    ProcessIdentity by;
    std::int64_t passed = 0;
    bool operator==(const NoteClock&) const = default;
};

struct Note {
    std::uint64_t length = 0;
    std::uint64_t last_line = line_sum("");
    FileId file;
    std::int64_t program_time = 0;
    // None where an earlier version wrote the note, or where the clock cannot be read as written.
    std::optional<NoteClock> clock;
    std::optional<std::string> damage;
    KnownFile known = KnownFile::None;
    // How the file of what a run knew was written; none where an earlier version wrote the note.
    std::optional<Vouch> known_as;
    // Why that file was found lost by a copy that wrote it anew, for the check to tell.
    std::optional<std::string> known_lost;
    // The person's check that last ended a damage: a copy that sees another one here follows the
    // fresh record that check made.
    std::string checked;
};

std::filesystem::path note_path_of(const std::filesystem::path& journal);

// The note beside `journal`, none when there is none, or why it cannot be read.
Result<std::optional<Note>> read_note(const std::filesystem::path& journal);

// Writes the note whole. A note that puts damage on record may use the room kept for it, where
// the disk has no other: the stop it records must outlive a crash.
Status write_note(const std::filesystem::path& journal, const Note& note);

// Gives up the room kept on the disk; answers whether there was any to give.
bool give_up_room(const std::filesystem::path& journal);

// Keeps room on the disk for a note of damage, where there is room to keep (a file of its own
// beside the note, FISCAL_JOURNAL_ROOM_FILE, whose content means nothing).
void keep_room_for_the_note(const std::filesystem::path& journal);

// The program's own time as an earlier version kept it, apart from the note.
std::optional<std::int64_t> read_old_saved_time(const std::filesystem::path& journal);

// Whether the file at a start (`bytes`, decoded as `read`) is the one the note describes: at least
// as long, its line that ended there the same; or other copies' rewrites, one or several in a row,
// of the file the note names. Answers how it differs.
std::optional<std::string> differs_from_note(const Note& note, std::string_view bytes, const DecodedBytes& read);

}  // namespace orlenta::journal_internal
