#pragma once
// One line of the print journal (fiscal_journal.ndjson) and its text: written and read here only,
// so that every version's lines mean the same. Lines of earlier versions lack the newer keys (the
// program's own time, the process that printed, the reading's field and printer) and read all the
// same; a line whose job and step can be read counts whatever its other fields hold, so a printed
// job never loses its record to a damaged date.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/worker/closed_attempts.h"
#include "util/process_identity.h"
#include "util/result.h"

namespace orlenta {

enum class PrintStep {
    Begun,        // its first byte may have gone to the printer
    Printed,      // the printer confirmed the receipt; the line holds the report of it
    Failed,       // refused before the receipt could print: it may be ordered again
    Uncertain,    // the end went out and no readable answer came (or the print was cut off)
    Undelivered,  // a report of the outcome that the service did not take
    Delivered,    // the service took the report
    GivenUp,      // the report was given up: the service refused it, or a day went by
    Checked,      // a person has looked at what the job's warning asked them to look at
};

// What a step asks the staff to look at on the printer, until a person marks it checked: the
// kind names the warning ("cut-off", "uncertain", "footer") and the text says it.
struct JobWarning {
    std::string kind;
    std::string text;
    bool operator==(const JobWarning&) const = default;
};
inline constexpr const char* CUT_OFF_WARNING = "cut-off";      // a print the program's end broke off
inline constexpr const char* UNCERTAIN_WARNING = "uncertain";  // an end the printer did not confirm
inline constexpr const char* FOOTER_WARNING = "footer";        // a footer that still names another buyer

std::string_view step_name(PrintStep step);

// A process as the record names it, and as it reads back (what cannot be read is empty: no process
// that runs).
nlohmann::ordered_json identity_json(const ProcessIdentity& p);
class JsonValue;
ProcessIdentity identity_of(const JsonValue& object);

struct JournalLine {
    std::string job_id;
    std::string receipt_number;
    PrintStep step = PrintStep::Begun;
    std::int64_t at = 0;  // wall-clock seconds: a date to show, never an age
    // The report of a printed or uncertain receipt, or of a failure; null otherwise.
    nlohmann::ordered_json body;
    // Begun: the printer's last receipt number read just before, when the driver reads one, the
    // field of the printer's reply it was read from, and what tells the printer apart where the
    // printer says it.
    std::optional<std::string> counter_before;
    std::optional<std::string> counter_field;
    std::optional<std::string> printer_id;
    // The program's own time of the step; lines of earlier versions have none.
    std::optional<std::int64_t> run_time;
    // Begun: the process that prints.
    std::optional<ProcessIdentity> by;
    // An outcome the staff must look at; it stands until a Checked line names it.
    std::optional<JobWarning> warning;
    // The print attempt the line belongs to, named when the attempt begins by the process that
    // begins it and never used for another. Lines of earlier versions name none: a reader names
    // them (LegacyAttempts) by the last attempt begun before them in the same file.
    std::string attempt;
    // Begun: which reading of the printer's counter this is for the attempt; a reading taken again
    // after a cancel made the one before it void counts one more.
    std::uint64_t reading = 0;
    // Checked: the kind of the attempt's warning a person marked checked.
    std::optional<std::string> checks;
    // A line of no job (its job and attempt empty): the attempts that a rewrite of the record left
    // out are over, whichever file still holds a line of them.
    std::optional<ClosedAttempts> closes;
};

struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The first line of a file that a start rewrote with what it held: which file it replaced, and
// how much of it was read; then the files that one had replaced in turn, newest first, as far as
// REWRITES_NAMED go. Another process that knew any of them takes the new file for it: starts
// rewrite one after another while a copy runs on what it read before them all.
struct Compacted {
    struct Replaced {
        FileId file;
        std::uint64_t size = 0;
    };
    FileId from;
    std::uint64_t size = 0;
    std::vector<Replaced> earlier;
    // How much of `file` the rewrites that lead here read: none when none of them replaced it.
    std::optional<std::uint64_t> read_of(const FileId& file) const;
    // The marker of a rewrite of the file `file` (`size` bytes read), whose own marker was this.
    Compacted next(const FileId& file, std::uint64_t size) const;
};
// How many rewrites in a row a marker names: far more starts than come between two steps of a copy
// that runs, yet a bound on the line.
inline constexpr std::size_t REWRITES_NAMED = 64;

// A line as it was read: which of its times could be read, and the rewrite's marker it may be.
struct DecodedLine {
    JournalLine line;
    bool at_known = false;
    bool run_known = false;
    std::optional<Compacted> compacted;
};

// The lines of no job that carry the set of attempts a rewrite closed, each short enough for the
// record, with the times given.
std::vector<JournalLine> lines_closing(const ClosedAttempts& closed, std::int64_t at, std::int64_t run_time);

// No line is longer: a longer one is not written, and an unfinished line longer than this at the
// end of the file was no append cut off by a crash.
inline constexpr std::size_t JOURNAL_LINE_LIMIT = 64u << 10;

// The line's text, ended by a line break.
std::string encode_journal_line(const JournalLine& line, const std::optional<Compacted>& compacted = std::nullopt);

// One line's text, without its line break.
Result<DecodedLine> decode_journal_line(std::string_view text);

// Names the attempt of every line of one file (or of one file of what a run knew) that names
// none, read in the file's order, as earlier versions meant them: a begun line starts an attempt,
// unless it is the counter read again by the process whose print is under way; every other line
// belongs to the last attempt begun before it (the job's unnamed attempt when none was), and a
// check to the warning raised last. A name made so is the same for the same begun line in another
// file: its process and its date.
class LegacyAttempts {
public:
    void name(JournalLine& line);

private:
    struct Story {
        std::string current;
        bool under_way = false;
        std::optional<ProcessIdentity> by;
        std::uint64_t reading = 0;
        std::string warned_attempt;
        std::string warned_kind;
        std::map<std::string, int> made;
    };
    std::map<std::string, Story> jobs_;
};

// The attempt of a job's lines that no begun line before them named, in a file of an earlier version.
inline constexpr const char* UNNAMED_ATTEMPT = "legacy";

// What an append cut off by a crash can leave after the last whole line: the beginning of a line
// as the program writes them.
bool torn_append(std::string_view tail);

struct DecodedBytes {
    std::vector<DecodedLine> lines;
    std::size_t whole_end = 0;  // just past the last whole line
    // The first damage found; every line that could be read is there all the same.
    std::optional<std::string> damage;
};

// The lines of `bytes`, which begin at line `first_line` of the file.
DecodedBytes decode_journal_bytes(std::string_view bytes, std::size_t first_line);

}  // namespace orlenta
