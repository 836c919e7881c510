#include "fiscal/worker/print_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/drivers/receipt.h"
#include "util/file_io.h"
#include "util/json_doc.h"
#include "util/json_read.h"
#include "util/process_end.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace orlenta {

namespace {

// A job takes a few lines of a few hundred bytes, and the file is cut down to the jobs kept at a
// start, so this is far beyond it, yet a planted giant is never read into memory: the size is
// looked at before anything is read.
constexpr std::size_t JOURNAL_FILE_LIMIT = 64u << 20;
// Above this, the file is rewritten with the lines that make up each job's fate at the next start.
constexpr std::size_t JOURNAL_COMPACT_BYTES = 1u << 20;
// A print is claimed only with room left in its line for every later step of the job (the body of
// a report, a reason of up to 500 characters).
constexpr std::size_t CLAIM_ROOM = 8u << 10;
// How long a step waits for another process's append or compaction to let go of the file.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(10);
// How many bytes before the end of what was read are compared with the file at every step: a
// file written over from the start, or copied back from an older one, differs there.
constexpr std::size_t TAIL_BYTES = 256;
// How often the program's own time is noted at most.
constexpr auto TIME_SAVE_EVERY = std::chrono::seconds(60);
constexpr std::size_t NOTE_LIMIT = 64u << 10;

// FNV-1a: the note tells the journal's last line from another, not a forger from the program.
std::uint64_t line_sum(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

// The checksum of the last whole line of `bytes` (which end with a line break, or are empty).
std::uint64_t last_line_sum(std::string_view bytes) {
    if (bytes.empty()) return line_sum("");
    const std::size_t before = bytes.size() >= 2 ? bytes.rfind('\n', bytes.size() - 2) : std::string_view::npos;
    return line_sum(bytes.substr(before == std::string_view::npos ? 0 : before + 1));
}

struct Note {
    std::uint64_t length = 0;
    std::uint64_t last_line = line_sum("");
    FileId file;
    std::int64_t program_time = 0;
    std::optional<std::string> damage;
};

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
    ProgramClock clock;
    std::optional<MonoTime> time_saved;
    // The jobs this process has claimed and whose outcome is not on record yet.
    std::set<std::string> printing;
};

Journal& JOURNAL() {
    // Never destroyed: the job thread may still use it when the process ends.
    static auto* journal = new Journal;
    return *journal;
}

MonoTime mono_now() { return cloud_platform().clock->now(); }

std::int64_t run_now(const Journal& j) { return j.clock.now(mono_now()); }

std::filesystem::path note_path_of(const std::filesystem::path& journal) {
    return journal.parent_path() / FISCAL_JOURNAL_NOTE_FILE;
}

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

// The note, none when there is none, or why it cannot be read.
Result<std::optional<Note>> read_note(const std::filesystem::path& journal) {
    const auto path = note_path_of(journal);
    std::error_code ec;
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
    Note note;
    auto length = number("length");
    if (!length) return fail(length.error());
    note.length = *length;
    const JsonValue* last = value->find("last_line");
    if (!last || !last->is_string()) return fail(jr::missing_field("last_line"));
    try {
        note.last_line = std::stoull(last->as_string(), nullptr, 16);
    } catch (...) {
        return fail(jr::invalid_value(*last, "a checksum"));
    }
    note.file.dev = number("dev").value_or(0);
    note.file.ino = number("ino").value_or(0);
    // A time past what is believed counts as none: the record's ages start again, never jump.
    if (auto t = number("program_time"); t && *t <= static_cast<std::uint64_t>(PROGRAM_TIME_CEILING))
        note.program_time = static_cast<std::int64_t>(*t);
    if (const JsonValue* d = value->find("damage"); d && d->is_string()) note.damage = d->as_string();
    return std::optional<Note>(std::move(note));
}

Status write_note(const std::filesystem::path& journal, const Note& note) {
    nlohmann::ordered_json j;
    j["length"] = note.length;
    j["last_line"] = hex(note.last_line);
    j["dev"] = note.file.dev;
    j["ino"] = note.file.ino;
    j["program_time"] = note.program_time;
    if (note.damage) j["damage"] = *note.damage;
    return write_file_whole(note_path_of(journal),
                            j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

// What memory knows of the file, as a note.
Note note_of(const Journal& j) {
    Note n;
    n.length = static_cast<std::uint64_t>(j.read_to);
    n.last_line = j.last_line;
    n.file = j.file.value_or(FileId{});
    n.program_time = run_now(j);
    n.damage = j.damage;
    return n;
}

std::string read_failure(const std::string& cause) {
    return "Nie moge odczytac dziennika paragonow (" + std::string(FISCAL_JOURNAL_FILE) + "): " + cause +
           ". Nowe paragony czekaja, az go naprawisz.";
}

std::string write_failure(const std::string& cause) {
    return "Nie moge zapisac dziennika paragonow (" + std::string(FISCAL_JOURNAL_FILE) + "): " + cause +
           ". Nowe paragony czekaja, az zapis sie uda.";
}

std::string damage_text(const std::string& cause) {
    return "Dziennik paragonow (" + std::string(FISCAL_JOURNAL_FILE) + ") jest uszkodzony: " + cause +
           ". Drukowanie wstrzymane: sprawdz na drukarce ostatnie paragony i oznacz to ostrzezenie jako "
           "sprawdzone; program zachowa wtedy uszkodzony plik obok i zacznie nowy dziennik.";
}

// Damage is written down before it is acted on: the note keeps it through any end of the program,
// and every start stops on it until a person has looked. The first damage found is the one told.
std::string put_damage_on_record(Journal& j, const std::filesystem::path& path, const std::string& text) {
    if (!j.damage) j.damage = text;
    Note note;
    if (j.file) {
        note = note_of(j);
    } else if (auto kept = read_note(path); kept && *kept) {
        note = **kept;
        note.damage = j.damage;
    } else {
        note.damage = j.damage;
        note.program_time = run_now(j);
    }
    (void)write_note(path, note);
    return *j.damage;
}

void keep_what_memory_knows(Journal& j, const std::filesystem::path& path);

std::string damage(Journal& j, const std::filesystem::path& path, const std::string& cause) {
    // What this run saw of every job outlives the run: a damage found while it runs is not made
    // worse by a restart before a person has looked.
    keep_what_memory_knows(j, path);
    return put_damage_on_record(j, path, damage_text(cause));
}

enum class AtName { Missing, NotAFile, File };

// The file, open and locked against the other process's appends and rewrites.
struct LockedFile {
    AtName at = AtName::Missing;
    UniqueFd fd;
    FileId id;
    off_t size = 0;
};

Result<LockedFile> lock_file(const std::filesystem::path& path, bool create) {
    const auto give_up = std::chrono::steady_clock::now() + LOCK_PATIENCE;
    for (;;) {
        LockedFile f;
        const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
        f.fd = UniqueFd(::open(path.c_str(), flags, 0600));
        if (!f.fd.is_open()) {
            if (errno == ENOENT && !create) return f;
            // A link or a folder at the name is never followed nor written into.
            if (errno == ELOOP || errno == EISDIR) {
                f.at = AtName::NotAFile;
                return f;
            }
            return fail(os_error_text(errno));
        }
        struct stat st {};
        if (::fstat(f.fd.get(), &st) != 0) return fail(os_error_text(errno));
        // A pipe or a device at the name is never read or waited on.
        if (!S_ISREG(st.st_mode)) {
            f.fd = UniqueFd();
            f.at = AtName::NotAFile;
            return f;
        }
        while (::flock(f.fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return fail(os_error_text(errno));
            if (std::chrono::steady_clock::now() >= give_up) return fail("plik trzyma inny proces");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Locked: the name may meanwhile stand for a file the other process wrote in its place.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            f.at = AtName::File;
            f.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            f.size = now.st_size;
            return f;
        }
        if (std::chrono::steady_clock::now() >= give_up) return fail("plik trzyma inny proces");
    }
}

Result<std::string> read_range(int fd, off_t from, off_t to) {
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(0, to - from)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, from + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Times as far as they are believed: a date unknown is the newest known one, a program time
// unknown (a line of an earlier version) is now, and one further ahead than time that passed can
// account for is not believed beyond it.
void fill_times(std::vector<DecodedLine>& lines, const ProgramClock& clock) {
    const MonoTime mono = mono_now();
    std::int64_t newest = 0;
    for (const auto& l : lines)
        if (l.at_known) newest = std::max(newest, l.line.at);
    if (newest == 0) newest = unix_now();
    for (auto& l : lines) {
        if (!l.at_known) l.line.at = newest;
        l.line.run_time = l.line.run_time ? clock.believed(*l.line.run_time, mono) : clock.now(mono);
    }
}

std::string file_text_of(const std::map<std::string, JobFate>& fates) {
    std::vector<const JobFate*> kept;
    for (const auto& [job, f] : fates) kept.push_back(&f);
    std::stable_sort(kept.begin(), kept.end(), [](const JobFate* a, const JobFate* b) {
        return std::tie(a->last_run, a->queued_seq) < std::tie(b->last_run, b->queued_seq);
    });
    std::string text;
    for (const auto* f : kept)
        for (const auto& l : lines_of(*f)) text += encode_journal_line(l);
    return text;
}

void apply(Journal& j, const JournalLine& l) {
    JobFate& f = j.fates[l.job_id];
    fold_line(f, l);
    // Of reports queued in one second, the one queued last goes last.
    const bool settles = l.step == PrintStep::Delivered || l.step == PrintStep::GivenUp || l.step == PrintStep::Checked;
    if (!settles) f.queued_seq = ++j.seq;
    if (l.warning) f.warned_seq = ++j.seq;
    // A check of a warning is no outcome: a print of the job under way here stays this process's.
    if (l.step != PrintStep::Begun && l.step != PrintStep::Checked) j.printing.erase(l.job_id);
}

// The fates of the file's lines, with the steps only memory holds applied again on top.
void rebuild(Journal& j, const std::vector<DecodedLine>& lines) {
    j.fates.clear();
    for (const auto& l : lines) {
        if (l.compacted) continue;
        j.clock.catch_up(*l.line.run_time, mono_now());
        apply(j, l.line);
    }
    for (const auto& l : j.unwritten) apply(j, l);
}

void note_read(Journal& j, const LockedFile& file, off_t read_to, const std::string& bytes_before_end) {
    j.file = file.id;
    j.read_to = read_to;
    j.tail = bytes_before_end.size() > TAIL_BYTES ? bytes_before_end.substr(bytes_before_end.size() - TAIL_BYTES)
                                                  : bytes_before_end;
}

// The first reading of the file in this process: jobs past the time they are kept are dropped,
// and a file that grew large is rewritten with what each job's lines add up to, behind a first
// line that names the file it replaces. A failed rewrite leaves the old file, which reads the same.
// Answers whether the file was rewritten.
bool first_load(Journal& j, const std::filesystem::path& path, LockedFile& file, const std::vector<DecodedLine>& lines) {
    rebuild(j, lines);
    j.loaded = true;
    const std::int64_t now = run_now(j);
    const auto before = j.fates.size();
    std::erase_if(j.fates, [&](const auto& kv) { return may_leave_record(kv.second, now, JOURNAL_KEEP_SECONDS); });
    // Lines of an earlier version count as of this start: rewritten with that time, they go on
    // ageing from it instead of starting again at every start.
    const bool undated = std::any_of(lines.begin(), lines.end(), [](const DecodedLine& l) { return !l.run_known; });
    if (j.fates.size() == before && !undated && static_cast<std::size_t>(file.size) <= JOURNAL_COMPACT_BYTES)
        return false;
    JournalLine marker;
    marker.step = PrintStep::Delivered;
    marker.at = unix_now();
    marker.run_time = now;
    const std::string text = encode_journal_line(marker, Compacted{file.id, static_cast<std::uint64_t>(file.size)}) +
                             file_text_of(j.fates);
    // Still under the old file's lock: another process's next step finds the new file.
    return static_cast<bool>(write_file_whole(path, text, 0600));
}

// Whether the file at a start is the one the note describes: at least as long, its line that
// ended there the same; or another copy's rewrite of the file the note names.
std::optional<std::string> differs_from_note(const Note& note, std::string_view bytes, const DecodedBytes& read) {
    if (!read.lines.empty() && read.lines.front().compacted && read.lines.front().compacted->from == note.file &&
        read.lines.front().compacted->size >= note.length)
        return std::nullopt;
    if (bytes.size() < note.length)
        return "plik jest krotszy (" + std::to_string(bytes.size()) + " B), niz program go zostawil (" +
               std::to_string(note.length) + " B)";
    const std::string_view noted = bytes.substr(0, note.length);
    if ((!noted.empty() && noted.back() != '\n') || last_line_sum(noted) != note.last_line)
        return std::string("plik nie konczy sie tak, jak program go zostawil");
    return std::nullopt;
}

// Under the journal's mutex: opens and locks the file and brings memory up to what it holds now,
// also what another process appended or rewrote. The file stays locked while the result lives.
Result<LockedFile> lock_and_read(Journal& j, const std::filesystem::path& path, bool create) {
    if (j.damage) return fail(*j.damage);
    std::optional<Note> note;
    if (!j.loaded) {
        auto kept = read_note(path);
        if (!kept) {
            if (!j.clock.started()) j.clock.start(read_old_saved_time(path).value_or(0), mono_now());
            return fail(damage(j, path, "notatka programu obok niego jest nieczytelna (" + utf8_lossy(kept.error()) + ")"));
        }
        note = *kept;
        // The program's own time goes on from where the note left it; an earlier version kept it apart.
        if (!j.clock.started())
            j.clock.start(note ? note->program_time : read_old_saved_time(path).value_or(0), mono_now());
        if (note && note->damage) {
            j.damage = note->damage;
            return fail(*j.damage);
        }
    }
    const bool known = j.file.has_value();
    // A file this process has read, or one the note says was there, is never made anew behind its back.
    auto file = lock_file(path, create && !known && !note);
    if (!file) return fail(file.error());
    if (file->at == AtName::NotAFile) {
        if (known || note) return fail(damage(j, path, "w miejscu pliku jest cos innego niz zwykly plik"));
        return fail(read_failure(os_error_text(EINVAL)));
    }
    if (file->at == AtName::Missing) {
        if (known) return fail(damage(j, path, "plik zniknal w trakcie pracy programu"));
        if (note) return fail(damage(j, path, "plik zniknal od ostatniego zapisu programu"));
        // No file yet: the next step makes one.
        j.loaded = true;
        return file;
    }
    if (static_cast<std::size_t>(file->size) > JOURNAL_FILE_LIMIT)
        return fail(damage(j, path, "plik jest wiekszy niz 64 MiB"));
    if (known && *j.file == file->id) {
        if (file->size < j.read_to) return fail(damage(j, path, "plik zostal skrocony w trakcie pracy programu"));
        const off_t tail_from = j.read_to - static_cast<off_t>(j.tail.size());
        auto bytes = read_range(file->fd.get(), tail_from, file->size);
        if (!bytes) return fail(bytes.error());
        if (bytes->compare(0, j.tail.size(), j.tail) != 0)
            return fail(damage(j, path, "plik zostal nadpisany w trakcie pracy programu"));
        DecodedBytes read = decode_journal_bytes(std::string_view(*bytes).substr(j.tail.size()), 1);
        if (read.damage) return fail(damage(j, path, *read.damage));
        fill_times(read.lines, j.clock);
        for (const auto& l : read.lines) {
            if (l.compacted) continue;
            j.clock.catch_up(*l.line.run_time, mono_now());
            apply(j, l.line);
        }
        if (read.whole_end > 0) j.last_line = last_line_sum(std::string_view(*bytes).substr(j.tail.size(), read.whole_end));
        note_read(j, *file, j.read_to + static_cast<off_t>(read.whole_end), bytes->substr(0, j.tail.size() + read.whole_end));
        return file;
    }
    auto bytes = read_range(file->fd.get(), 0, file->size);
    if (!bytes) return fail(bytes.error());
    DecodedBytes read = decode_journal_bytes(*bytes, 1);
    if (known) {
        // Another file at the name: only another copy's rewrite of the file this one read is
        // taken for it.
        const bool rewrite = !read.lines.empty() && read.lines.front().compacted &&
                             read.lines.front().compacted->from == *j.file &&
                             read.lines.front().compacted->size >= static_cast<std::uint64_t>(j.read_to);
        if (!rewrite) return fail(damage(j, path, "plik zostal podmieniony w trakcie pracy programu"));
    }
    if (note)
        if (auto differs = differs_from_note(*note, *bytes, read)) return fail(damage(j, path, *differs));
    if (read.damage) return fail(damage(j, path, *read.damage));
    fill_times(read.lines, j.clock);
    if (!j.loaded) {
        // Rewritten, the file this descriptor holds has no name any more: the new one is read
        // (again: what it adds is known) and locked instead, and the note follows it.
        if (first_load(j, path, *file, read.lines)) {
            j.file.reset();
            auto again = lock_and_read(j, path, create);
            if (again && again->at == AtName::File) (void)write_note(path, note_of(j));
            return again;
        }
    } else {
        // Read from the start, the file tells every job's story again; what only memory holds
        // goes on top of it.
        rebuild(j, read.lines);
    }
    j.last_line = last_line_sum(std::string_view(*bytes).substr(0, read.whole_end));
    note_read(j, *file, static_cast<off_t>(read.whole_end), bytes->substr(0, read.whole_end));
    return file;
}

// Appends the lines to the locked file and syncs them, then the note; a line cut off by an
// earlier crash is cut away first, so the new one never runs on from it. A failed write takes back
// what it wrote.
Status append_locked(Journal& j, const std::filesystem::path& path, LockedFile& file, const std::string& text,
                     std::uint64_t text_last_line) {
    // An end that comes now waits for the lines; one that came parks here, before the write.
    FileWriteScope scope;
    if (file.size > j.read_to && ::ftruncate(file.fd.get(), j.read_to) != 0) return fail(os_error_text(errno));
    const int err = write_all_fd(file.fd.get(), text);
    if (err != 0 || ::fdatasync(file.fd.get()) != 0) {
        const int cause = err != 0 ? err : errno;
        (void)::ftruncate(file.fd.get(), j.read_to);
        file.size = j.read_to;
        return fail(os_error_text(cause));
    }
    if (j.read_to == 0) {
        // A new file's name is durable only once its folder is synced.
        if (UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.is_open())
            ::fsync(dir.get());
    }
    j.file = file.id;
    note_read(j, file, j.read_to + static_cast<off_t>(text.size()), j.tail + text);
    j.last_line = text_last_line;
    file.size = j.read_to;
    // A note that fails to follow is behind the file, which a start accepts; the next append
    // writes it again.
    (void)write_note(path, note_of(j));
    return {};
}

// The text of the lines and the checksum of its last, or why they cannot go on record.
Result<std::pair<std::string, std::uint64_t>> text_of(const std::vector<JournalLine>& lines) {
    std::string text;
    std::uint64_t last = line_sum("");
    for (const auto& l : lines) {
        const std::string one = encode_journal_line(l);
        if (one.size() > JOURNAL_LINE_LIMIT) return fail("wpis jest dluzszy niz 64 KiB");
        last = line_sum(one);
        text += one;
    }
    return std::pair{std::move(text), last};
}

// Writes the steps that only memory holds; they came first, so they go first.
Status write_unwritten(Journal& j, const std::filesystem::path& path, LockedFile& file) {
    if (j.unwritten.empty()) return {};
    auto text = text_of(j.unwritten);
    if (!text) return fail(text.error());
    if (auto written = append_locked(j, path, file, text->first, text->second); !written) return written;
    j.unwritten.clear();
    return {};
}

Result<std::filesystem::path> journal_path(AppHandle& app) { return config_file(app, FISCAL_JOURNAL_FILE); }

std::optional<JobFate> fate_in(const Journal& j, const std::string& job_id) {
    auto it = j.fates.find(job_id);
    if (it == j.fates.end()) return std::nullopt;
    JobFate f = it->second;
    f.printing_here = j.printing.count(job_id) > 0;
    return f;
}

// A step that could not reach the file still counts in memory (a Begun step never does), and
// waits there to be written before anything else.
void hold_in_memory(Journal& j, const std::vector<JournalLine>& lines) {
    for (const auto& line : lines) {
        if (line.step == PrintStep::Begun) continue;
        apply(j, line);
        j.unwritten.push_back(line);
    }
}

std::string aside_name(const std::filesystem::path& path, int attempt) {
    const std::time_t now = static_cast<std::time_t>(unix_now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    return path.filename().string() + ".damaged-" + stamp + (attempt > 0 ? "-" + std::to_string(attempt) : "");
}

std::filesystem::path free_aside_name(const std::filesystem::path& path) {
    auto aside = path.parent_path() / aside_name(path, 0);
    for (int attempt = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++attempt)
        aside = path.parent_path() / aside_name(path, attempt);
    return aside;
}

// Every line of the file that can be read, however large it is, folded a piece at a time.
Status fold_readable(int fd, std::map<std::string, JobFate>& fates, std::int64_t run) {
    constexpr std::size_t CHUNK = 1u << 20;
    std::string carry;
    bool skipping = false;  // inside a line too long to be one of the program's
    for (off_t at = 0;;) {
        auto chunk = read_range(fd, at, at + static_cast<off_t>(CHUNK));
        if (!chunk) return fail(chunk.error());
        if (chunk->empty()) break;
        at += static_cast<off_t>(chunk->size());
        std::size_t pos = 0;
        for (;;) {
            const std::size_t end = chunk->find('\n', pos);
            if (end == std::string::npos) {
                if (!skipping) carry.append(*chunk, pos);
                if (carry.size() > JOURNAL_LINE_LIMIT) {
                    carry.clear();
                    skipping = true;
                }
                break;
            }
            if (!skipping) {
                carry.append(*chunk, pos, end - pos);
                if (auto l = decode_journal_line(carry); l && !l->compacted) {
                    // A damaged file's times are not believed: its jobs' stories go on from now.
                    l->line.run_time = run;
                    if (!l->at_known) l->line.at = unix_now();
                    fold_line(fates[l->line.job_id], l->line);
                }
            }
            carry.clear();
            skipping = false;
            pos = end + 1;
        }
    }
    return {};
}

std::filesystem::path known_path_of(const std::filesystem::path& journal) {
    return journal.parent_path() / (journal.filename().string() + ".known");
}

// Folds what an earlier damage of this record kept of the jobs' stories.
Status fold_known(const std::filesystem::path& journal, std::map<std::string, JobFate>& fates, std::int64_t run) {
    UniqueFd fd(::open(known_path_of(journal).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return errno == ENOENT ? Status{} : fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return fold_readable(fd.get(), fates, run);
}

void keep_what_memory_knows(Journal& j, const std::filesystem::path& path) {
    if (j.fates.empty() && j.unwritten.empty()) return;
    std::map<std::string, JobFate> fates;
    (void)fold_known(path, fates, run_now(j));
    std::string text = file_text_of(fates);
    for (const auto& [job, f] : j.fates)
        for (const auto& l : lines_of(f)) text += encode_journal_line(l);
    for (const auto& l : j.unwritten) text += encode_journal_line(l);
    (void)write_file_whole(known_path_of(path), text, 0600);
}

}  // namespace

JobAction job_action(const std::optional<JobFate>& fate) {
    return job_action(fate, fate && fate->unfinished() && !fate->cut_off());
}

JobAction job_action(const std::optional<JobFate>& fate, bool printing) {
    if (!fate) return JobAction::Print;
    if (fate->settled == PrintStep::GivenUp) return JobAction::Warn;
    if (fate->unfinished()) {
        if (printing) return JobAction::Skip;
        return fate->counter_before ? JobAction::AwaitCounter : JobAction::SettleCutOff;
    }
    if (fate->may_print()) return JobAction::Print;
    if (fate->has_report()) return JobAction::Report;
    return JobAction::Warn;
}

std::string unrecordable_job_text(const std::string& receipt_number) {
    std::string shown = utf8_lossy(receipt_number.substr(0, std::min<std::size_t>(receipt_number.size(), 40)));
    if (receipt_number.size() > 40) shown += "...";
    return "Zlecenie paragonu " + shown +
           " odrzucone: jego numer albo identyfikator jest za dlugi, by zapisac go w dzienniku paragonow. "
           "Nie drukuje go.";
}

JournalLine journal_line(const std::string& job_id, const std::string& receipt_number, PrintStep step,
                         const nlohmann::ordered_json& body) {
    JournalLine line;
    line.job_id = job_id;
    line.receipt_number = receipt_number;
    line.step = step;
    line.at = unix_now();
    line.body = body;
    if (step == PrintStep::Begun) line.by = this_process();
    return line;
}

Status print_journal_ready(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(read_failure(path.error()));
    auto file = lock_and_read(j, *path, !j.unwritten.empty());
    if (!file) return fail(j.damage ? *j.damage : read_failure(file.error()));
    if (auto written = write_unwritten(j, *path, *file); !written) return fail(write_failure(written.error()));
    return {};
}

std::optional<std::string> journal_damage() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return j.damage;
}

void note_journal_damage(AppHandle& app, const std::string& text) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    if (j.damage) return;
    auto path = journal_path(app);
    if (!path) {
        j.damage = text;
        return;
    }
    (void)put_damage_on_record(j, *path, text);
}

Result<JournalChange> journal_change(AppHandle& app, const std::string& job_id, const JournalDecision& decide) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    auto file = path ? lock_and_read(j, *path, true) : Result<LockedFile>(fail(path.error()));
    Status ready = file ? write_unwritten(j, *path, *file) : Status(fail(file.error()));
    auto stamp = [&](std::vector<JournalLine>& lines) {
        for (auto& l : lines)
            if (!l.run_time) l.run_time = run_now(j);
    };
    if (!ready) {
        // Decided on what memory holds: an outcome is never lost to a file that cannot be used.
        auto lines = decide(fate_in(j, job_id));
        stamp(lines);
        hold_in_memory(j, lines);
        return fail(j.damage ? *j.damage : write_failure(ready.error()));
    }
    auto lines = decide(fate_in(j, job_id));
    if (lines.empty()) return JournalChange{fate_in(j, job_id), false};
    stamp(lines);
    auto text = text_of(lines);
    // A line too long for the record is that job's own fault: it holds up no other.
    if (!text) return fail(write_failure(text.error()));
    if (auto written = append_locked(j, *path, *file, text->first, text->second); !written) {
        hold_in_memory(j, lines);
        return fail(write_failure(written.error()));
    }
    for (const auto& l : lines) apply(j, l);
    return JournalChange{fate_in(j, job_id), true};
}

Result<PrintClaim> journal_claim_print(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                       const std::optional<CounterReading>& counter) {
    JournalLine line = journal_line(job_id, receipt_number, PrintStep::Begun);
    if (counter) {
        line.counter_before = counter->value;
        line.counter_field = counter->field;
        line.printer_id = counter->printer;
    }
    line.run_time = 0;  // the length is what matters here; the time is set when it is written
    if (encode_journal_line(line).size() + CLAIM_ROOM > JOURNAL_LINE_LIMIT) return PrintClaim::Unrecordable;
    line.run_time.reset();
    // Decided on the record as it is now, under the file's lock: another process's begun line is
    // seen here.
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::vector<JournalLine> {
        if (fate && !fate->may_print()) return {};
        return {line};
    });
    if (!change) return fail(change.error());
    if (!change->appended) return PrintClaim::OnRecord;
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    j.printing.insert(job_id);
    return PrintClaim::Claimed;
}

Result<bool> journal_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number, PrintStep step,
                          const nlohmann::ordered_json& body, const std::optional<JobWarning>& warning) {
    if (step == PrintStep::Begun) return false;
    const bool outcome = step == PrintStep::Printed || step == PrintStep::Failed || step == PrintStep::Uncertain;
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::vector<JournalLine> {
        if (!step_allowed(fate, step)) return {};
        // An outcome never goes over a print another process that runs has under way.
        if (outcome && fate && fate->printing_elsewhere()) return {};
        JournalLine line = journal_line(job_id, receipt_number, step, body);
        line.warning = warning;
        return {line};
    });
    if (!change) return fail(change.error());
    return change->appended;
}

std::optional<JobFate> journal_fate(const std::string& job_id) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return fate_in(j, job_id);
}

std::vector<JobFate> journal_cut_off() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    std::vector<JobFate> out;
    for (const auto& [job, f] : j.fates)
        if (auto fate = fate_in(j, job); fate->cut_off()) out.push_back(*fate);
    std::stable_sort(out.begin(), out.end(), [](const JobFate& a, const JobFate& b) { return a.begun_at < b.begun_at; });
    return out;
}

std::vector<JobFate> journal_waiting_reports() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    std::vector<JobFate> out;
    for (const auto& [job, f] : j.fates)
        if (f.in_outbox()) out.push_back(f);
    std::stable_sort(out.begin(), out.end(), [](const JobFate& a, const JobFate& b) {
        return std::tie(a.queued_run, a.queued_seq) < std::tie(b.queued_run, b.queued_seq);
    });
    return out;
}

std::vector<JobFate> journal_warnings() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    std::vector<JobFate> out;
    for (const auto& [job, f] : j.fates)
        if (f.warning_stands()) out.push_back(f);
    std::stable_sort(out.begin(), out.end(), [](const JobFate& a, const JobFate& b) { return a.warned_seq < b.warned_seq; });
    return out;
}

bool journal_reports_waiting() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return std::any_of(j.fates.begin(), j.fates.end(), [](const auto& kv) { return kv.second.in_outbox(); });
}

std::int64_t journal_run_time() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return run_now(j);
}

MonoTime mono_time_of_run(std::int64_t run_time) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return j.clock.mono_of(run_time, mono_now());
}

void keep_program_time(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    if (!j.clock.started() || j.damage) return;
    const MonoTime now = mono_now();
    if (j.time_saved && now - *j.time_saved < TIME_SAVE_EVERY) return;
    auto path = journal_path(app);
    if (!path) return;
    // Under the file's lock, after a fresh read: the note describes the file as it is. Without a
    // file there is nothing to age, and a note alone would be taken for a journal lost.
    auto file = lock_and_read(j, *path, false);
    if (!file || file->at != AtName::File) return;
    if (write_note(*path, note_of(j))) j.time_saved = now;
}

Status start_fresh_journal(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    if (!j.clock.started()) {
        auto kept = read_note(*path);
        j.clock.start(kept && *kept ? (*kept)->program_time : read_old_saved_time(*path).value_or(0), mono_now());
    }
    if (!j.damage) {
        // Nothing to set aside: the record goes on as it is.
        auto file = lock_and_read(j, *path, false);
        if (!file) return fail(j.damage ? *j.damage : read_failure(file.error()));
        return {};
    }
    auto file = lock_file(*path, false);
    if (!file) return fail(write_failure(file.error()));
    std::map<std::string, JobFate> fates;
    if (file->at == AtName::File) {
        if (auto read = fold_readable(file->fd.get(), fates, run_now(j)); !read) return fail(read_failure(read.error()));
        // Kept for whoever wants to read it, under a name nothing else uses.
        if (auto kept = copy_file_whole(file->fd.get(), free_aside_name(*path), 0600); !kept)
            return fail(write_failure(kept.error()));
    } else if (file->at == AtName::NotAFile) {
        // A folder or a link at the name goes aside whole: the fresh record needs the name.
        if (auto moved = rename_no_replace(*path, free_aside_name(*path)); !moved) return fail(write_failure(moved.error()));
    }
    // What a run that found the damage saw before it ended.
    if (auto known = fold_known(*path, fates, run_now(j)); !known) return fail(read_failure(known.error()));
    // What this process knew goes on top of what the file still tells: a job it saw print never
    // prints again because the file lost it.
    std::string text = file_text_of(fates);
    for (const auto& [job, f] : j.fates)
        for (const auto& l : lines_of(f)) text += encode_journal_line(l);
    for (const auto& l : j.unwritten) text += encode_journal_line(l);
    if (auto written = write_file_whole(*path, text, 0600); !written) return fail(write_failure(written.error()));
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return fail(write_failure(os_error_text(errno)));
    // The checked damage leaves the record last: a crash before this leaves it standing.
    Note fresh;
    fresh.length = text.size();
    fresh.last_line = last_line_sum(text);
    fresh.file = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    fresh.program_time = run_now(j);
    if (auto noted = write_note(*path, fresh); !noted) return fail(write_failure(noted.error()));
    std::error_code gone;
    std::filesystem::remove(known_path_of(*path), gone);
    j.unwritten.clear();
    j.fates.clear();
    j.file.reset();
    j.read_to = 0;
    j.tail.clear();
    j.last_line = line_sum("");
    j.loaded = false;
    j.damage.reset();
    auto again = lock_and_read(j, *path, false);
    if (!again) return fail(j.damage ? *j.damage : read_failure(again.error()));
    return {};
}

void reset_print_journal() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    j.loaded = false;
    j.fates.clear();
    j.file.reset();
    j.read_to = 0;
    j.tail.clear();
    j.last_line = line_sum("");
    j.unwritten.clear();
    j.damage.reset();
    j.clock.reset();
    j.time_saved.reset();
    j.printing.clear();
}

}  // namespace orlenta
