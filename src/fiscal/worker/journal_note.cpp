/*
 * Keeps a small JSON note beside the journal that says how long the journal was when the note was
 * made and what its last line summed to, along with the program's time and any damage found.
 * write_note stores it and read_note loads it; differs_from_note holds a loaded note against the
 * journal's bytes and their decoded lines to tell whether the noted part is still there. A spare
 * file keeps disk space aside, and write_note gives it up when a note of damage cannot be written
 * otherwise.
 */
#include "fiscal/worker/journal_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "fiscal/drivers/receipt.h"
#include "fiscal/worker/program_clock.h"
#include "util/file_io.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/unique_fd.h"

namespace orlenta::journal_internal {

namespace {

constexpr std::size_t NOTE_LIMIT = 64u << 10;
constexpr const char* KNOWN_WRITTEN = "written";
constexpr const char* KNOWN_PENDING = "pending";
constexpr const char* KNOWN_LOSS_TOLD = "loss-told";
// More than a note of damage takes, with the file's own blocks.
constexpr std::size_t ROOM_BYTES = 64u << 10;

// Always 16 digits, padded with zeros: 255 becomes 00000000000000ff. The 17th byte of the buffer
// is for the terminator.
std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

// The sum a note's clock carries: a clock garbled or cut in any of its fields, or with the time it
// goes with, is no clock.
std::string clock_sum(const NoteClock& c, std::int64_t program_time) {
    // The line breaks keep neighbouring fields apart: without them pid 1 with start 23 and pid 12
    // with start 3 would give the same sum.
    return hex(line_sum(c.by.boot + "\n" + std::to_string(c.by.pid) + "\n" + std::to_string(c.by.start) + "\n" +
                        std::to_string(c.passed) + "\n" + std::to_string(program_time)));
}

}  // namespace

// FNV-1a: the note tells the journal's last line from another, not a forger from the program.
std::uint64_t line_sum(std::string_view bytes, std::uint64_t sum_before) {
    // Starting from sum_before lets a sum be carried on: summing one piece and then the next from
    // that result equals summing both at once.
    std::uint64_t h = sum_before;
    // Read as unsigned, so that a byte above 127 is not sign-extended into the upper bits of the
    // sum.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::uint64_t last_line_sum(std::string_view bytes) {
    if (bytes.empty()) return EMPTY_SUM;
    // The search starts at the byte before the closing line break, so it finds the end of the line
    // before. For "a\nb\n" it starts at index 2 and finds index 1, and "b\n" is summed, its line
    // break included. With one line nothing is found and all of it is summed; the size check keeps
    // size - 2 from wrapping round.
    const std::size_t before = bytes.size() >= 2 ? bytes.rfind('\n', bytes.size() - 2) : std::string_view::npos;
    return line_sum(bytes.substr(before == std::string_view::npos ? 0 : before + 1));
}

std::filesystem::path note_path_of(const std::filesystem::path& journal) {
    return journal.parent_path() / FISCAL_JOURNAL_NOTE_FILE;
}

// Every failure gives nullopt, so a caller cannot tell a missing file from one that does not read;
// a number that does read still has to pass stored_program_time.
std::optional<std::int64_t> read_old_saved_time(const std::filesystem::path& journal) {
    auto bytes = read_file_bounded(journal.parent_path() / FISCAL_TIME_FILE, 4096);
    if (!bytes) return std::nullopt;
    auto value = parse_json(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    const JsonValue* seconds = value->find("seconds");
    if (!seconds) return std::nullopt;
    auto v = read_json_integer(*seconds);
    if (!v) return std::nullopt;
    return stored_program_time(*v);
}

// An empty optional means that no note is there; a note that is there but cannot be used is an
// error. Length and last_line must be readable, since the comparison with the journal rests on
// them. Most other fields are dropped one by one when they do not fit.
Result<std::optional<Note>> read_note(const std::filesystem::path& journal) {
    const auto path = note_path_of(journal);
    std::error_code ec;
    // symlink_status does not follow a link, so a link that leads nowhere still counts as a note
    // that is there.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::optional<Note>{};
    auto bytes = read_file_bounded(path, NOTE_LIMIT);
    if (!bytes) return fail(bytes.error());
    auto value = parse_json(*bytes);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail(jr::invalid_type(*value, "a journal note"));
    auto number = [&](const char* name) -> Result<std::uint64_t> {
        const JsonValue* v = value->find(name);
        if (!v) return fail(jr::missing_field(name));
        auto n = read_json_integer(*v);
        if (!n || *n < 0) return fail(jr::invalid_value(*v, "a length"));
        return static_cast<std::uint64_t>(*n);
    };
    auto sum = [&](const char* name) -> Result<std::uint64_t> {
        const JsonValue* v = value->find(name);
        if (!v || !v->is_string()) return fail(jr::missing_field(name));
        // stoull throws on text that does not begin with a number and on one too large for its
        // type; both become an ordinary error here.
        try {
            return static_cast<std::uint64_t>(std::stoull(v->as_string(), nullptr, 16));
        } catch (...) {
            return fail(jr::invalid_value(*v, "a checksum"));
        }
    };
    Note note;
    auto length = number("length");
    if (!length) return fail(length.error());
    note.length = *length;
    auto last = sum("last_line");
    if (!last) return fail(last.error());
    note.last_line = *last;
    note.file.dev = number("dev").value_or(0);
    note.file.ino = number("ino").value_or(0);
    // A time past what is believed counts as none: the record's ages start again, never jump.
    if (auto t = number("program_time"); t && *t <= static_cast<std::uint64_t>(PROGRAM_TIME_CEILING))
        note.program_time = static_cast<std::int64_t>(*t);
    // Has to come after program_time is read, because the clock's sum covers that time as well. A
    // clock that lacks a part or whose sum does not match is left out, and the note stays usable
    // without it.
    if (const JsonValue* c = value->find("clock"); c && c->is_object()) {
        const JsonValue* by = c->find("by");
        const JsonValue* passed = c->find("passed");
        const JsonValue* sum = c->find("sum");
        if (by && by->is_object() && passed && sum && sum->is_string())
            if (auto p = read_json_integer(*passed); p && stored_program_time(*p)) {
                NoteClock clock{identity_of(*by), *p};
                if (clock_sum(clock, note.program_time) == sum->as_string()) note.clock = clock;
            }
    }
    if (const JsonValue* d = value->find("damage"); d && d->is_string()) note.damage = d->as_string();
    // Any other word there still says a file was written: the check looks for it.
    if (const JsonValue* k = value->find("known")) {
        const std::string word = k->is_string() ? k->as_string() : "";
        note.known = word == KNOWN_LOSS_TOLD ? KnownFile::LossTold : word == KNOWN_PENDING ? KnownFile::Pending : KnownFile::Written;
    }
    if (const JsonValue* l = value->find("known_lost"); l && l->is_string()) note.known_lost = l->as_string();
    if (const JsonValue* c = value->find("checked"); c && c->is_string()) note.checked = c->as_string();
    // The two keys go together: once either is there, both must read, or the whole note fails. A
    // length without its sum could vouch for nothing.
    if (value->find("known_length") || value->find("known_sum")) {
        auto known_length = number("known_length");
        if (!known_length) return fail(known_length.error());
        auto known_sum = sum("known_sum");
        if (!known_sum) return fail(known_sum.error());
        note.known_as = Vouch{*known_length, *known_sum};
    }
    return std::optional<Note>(std::move(note));
}

Status write_note(const std::filesystem::path& journal, const Note& note) {
    nlohmann::ordered_json j;
    j["length"] = note.length;
    j["last_line"] = hex(note.last_line);
    j["dev"] = note.file.dev;
    j["ino"] = note.file.ino;
    j["program_time"] = note.program_time;
    if (note.clock) {
        nlohmann::ordered_json c;
        c["by"] = identity_json(note.clock->by);
        c["passed"] = note.clock->passed;
        // Summed with the same program_time that is stored above; read_note computes it again from
        // the two stored values.
        c["sum"] = clock_sum(*note.clock, note.program_time);
        j["clock"] = std::move(c);
    }
    if (note.damage) j["damage"] = *note.damage;
    if (note.known != KnownFile::None)
        j["known"] = note.known == KnownFile::LossTold ? KNOWN_LOSS_TOLD
                     : note.known == KnownFile::Pending ? KNOWN_PENDING
                                                        : KNOWN_WRITTEN;
    if (note.known_as) {
        j["known_length"] = note.known_as->length;
        j["known_sum"] = hex(note.known_as->sum);
    }
    if (note.known_lost) j["known_lost"] = *note.known_lost;
    if (!note.checked.empty()) j["checked"] = note.checked;
    const std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto written = write_file_whole(note_path_of(journal), text, 0600);
    // The spare room is spent only on a note that tells of damage. Any other note that fails to
    // write returns its error and leaves the room for later.
    if (written || !note.damage) return written;
    // A full disk: the room kept for this is given up, so that the stop outlives a crash.
    if (!give_up_room(journal)) return written;
    return write_file_whole(note_path_of(journal), text, 0600);
}

bool give_up_room(const std::filesystem::path& journal) {
    const auto room = journal.parent_path() / FISCAL_JOURNAL_ROOM_FILE;
    // True only when the file was there and this call removed it, which means that space may have
    // come free.
    return ::unlink(room.c_str()) == 0;
}

void keep_room_for_the_note(const std::filesystem::path& journal) {
    const auto room = journal.parent_path() / FISCAL_JOURNAL_ROOM_FILE;
    struct stat st {};
    // lstat looks at the name itself, so anything that stands there, a link included, ends the
    // call without a change.
    if (::lstat(room.c_str(), &st) == 0) return;
    // Made new, never opened through a link or over another file; a part made on a disk that ran
    // full meanwhile is taken back.
    UniqueFd fd(::open(room.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open()) return;
    // Real zeros are written, as merely setting a length could leave a hole that takes no blocks.
    // The fsync brings out an error that a delayed write would otherwise show only later.
    const std::string zeros(ROOM_BYTES, '\0');
    if (write_all_fd(fd.get(), zeros) != 0 || ::fsync(fd.get()) != 0) ::unlink(room.c_str());
}

// Nullopt means that the journal still holds what the note vouches for; otherwise the text says
// what differs.
std::optional<std::string> differs_from_note(const Note& note, std::string_view bytes, const DecodedBytes& read) {
    // A rewritten journal has another length and other bytes, so its marker is asked first. With a
    // noted length of 500, a rewrite that read 800 bytes of the noted file took in all of it and
    // is accepted; one that read 300 is not, and the plain checks below decide.
    if (!read.lines.empty() && read.lines.front().compacted)
        if (auto read_of = read.lines.front().compacted->read_of(note.file); read_of && *read_of >= note.length)
            return std::nullopt;
    if (bytes.size() < note.length)
        return "plik jest krotszy (" + std::to_string(bytes.size()) + " B), niz program go zostawil (" +
               std::to_string(note.length) + " B)";
    // Lines may have been appended since the note was made, so what lies past the noted length is
    // no difference: of 620 bytes with 500 noted, only the first 500 are looked at. They must end
    // with a line break, and their last line must have the noted sum.
    const std::string_view noted = bytes.substr(0, note.length);
    if ((!noted.empty() && noted.back() != '\n') || last_line_sum(noted) != note.last_line)
        return std::string("plik nie konczy sie tak, jak program go zostawil");
    return std::nullopt;
}

}  // namespace orlenta::journal_internal
