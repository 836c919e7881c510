#include "fiscal/worker/print_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/drivers/receipt.h"
#include "fiscal/worker/fresh_fold.h"
#include "fiscal/worker/print_journal_internal.h"
#include "util/file_io.h"
#include "util/process_end.h"
#include "util/process_identity.h"
#include "util/random.h"
#include "util/text.h"

namespace orlenta {

using namespace journal_internal;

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
// How many bytes before the end of what was read are compared with the file at every step: a
// file written over from the start, or copied back from an older one, differs there.
constexpr std::size_t TAIL_BYTES = 256;
// How often the program's own time is noted at most.
constexpr auto TIME_SAVE_EVERY = std::chrono::seconds(60);

// Times as far as they are believed: a date unknown is the newest known one, a program time
// unknown (a line of an earlier version) is now, and one further ahead than time that passed can
// account for is not believed beyond it. Answers whether a line stated a time that is not believed.
bool fill_times(std::vector<DecodedLine>& lines, const ProgramClock& clock) {
    const MonoTime mono = mono_now();
    std::int64_t newest = 0;
    for (const auto& l : lines)
        if (l.at_known) newest = std::max(newest, l.line.at);
    if (newest == 0) newest = unix_now();
    bool disbelieved = false;
    for (auto& l : lines) {
        if (!l.at_known) l.line.at = newest;
        const auto stated = l.line.run_time;
        l.line.run_time = stated ? clock.believed(*stated, mono) : clock.now(mono);
        disbelieved |= stated && *stated != *l.line.run_time;
    }
    return disbelieved;
}

// A program time stored beside the journal (the note's, or an earlier version's file) is believed
// only as far as the journal's own lines bear it out: a planted or damaged value never ages a job
// the lines do not say is old. Time that passed with no line written is not counted across a
// restart, which only keeps a job longer.
void believe_stored_time_as_lines_bear_it(Journal& j, const std::vector<DecodedLine>& lines) {
    std::optional<std::int64_t> newest;
    for (const auto& l : lines)
        if (l.run_known) newest = std::max(newest.value_or(0), *l.line.run_time);
    if (newest) j.clock.at_most(*newest + PROGRAM_TIME_SLACK, mono_now());
}

// Joins the line into its job's story; the job's view is read off again by the caller. Answers the
// job, none for a line of an attempt that is over (the job's story then changes no more) or for a
// set of such attempts, which leave every story at once.
JobFate* join(Journal& j, const JournalLine& l) {
    if (l.closes) {
        if (j.closed.join(*l.closes)) purge_closed(j.fates, j.closed);
        return nullptr;
    }
    if (j.closed.closes(l.attempt)) return nullptr;
    JobFate& f = j.fates[l.job_id];
    join_line(f, l);
    // Of reports queued in one second, the one queued last goes last.
    const bool settles = l.step == PrintStep::Delivered || l.step == PrintStep::GivenUp || l.step == PrintStep::Checked;
    if (!settles) f.queued_seq = ++j.seq;
    if (l.warning) f.warned_seq = ++j.seq;
    return &f;
}

void apply(Journal& j, const JournalLine& l) {
    if (JobFate* f = join(j, l)) settle_view(*f);
}

// The lines read from the file, named and their times filled in, on top of what memory holds; each
// job's view read off once.
void apply_read(Journal& j, std::vector<DecodedLine>& lines) {
    std::set<std::string> touched;
    for (auto& l : lines) {
        if (l.compacted) continue;
        j.legacy.name(l.line);
        j.clock.catch_up(*l.line.run_time, mono_now());
        if (join(j, l.line)) touched.insert(l.line.job_id);
    }
    for (const auto& job : touched)
        if (auto f = j.fates.find(job); f != j.fates.end()) settle_view(f->second);
}

// The fates of the file's lines, with the steps only memory holds applied again on top. What this
// copy knows to be over stays so: no file says otherwise of a closed attempt.
void rebuild(Journal& j, std::vector<DecodedLine>& lines) {
    j.fates.clear();
    j.legacy = LegacyAttempts{};
    apply_read(j, lines);
    for (const auto& l : j.unwritten) apply(j, l);
}

void note_read(Journal& j, const std::filesystem::path& path, const LockedFile& file, off_t read_to,
               const std::string& bytes_before_end) {
    if (!j.file || !(*j.file == file.id) || !j.pinned.is_open()) j.pinned = pin_file(path, file);
    j.file = file.id;
    j.read_to = read_to;
    j.tail = bytes_before_end.size() > TAIL_BYTES ? bytes_before_end.substr(bytes_before_end.size() - TAIL_BYTES)
                                                  : bytes_before_end;
}

// The first reading of the file in this process: jobs past the time they are kept are dropped,
// and a file that grew large is rewritten with what each job's lines add up to, behind a first
// line that names the file it replaces. A failed rewrite leaves the old file, which reads the same.
// Answers whether the file was rewritten.
bool first_load(Journal& j, const std::filesystem::path& path, LockedFile& file, std::vector<DecodedLine>& lines,
                bool disbelieved) {
    rebuild(j, lines);
    j.loaded = true;
    const std::int64_t now = run_now(j);
    const bool leaving = std::any_of(j.fates.begin(), j.fates.end(), [&](const auto& kv) {
        return may_leave_record(kv.second, now, JOURNAL_KEEP_SECONDS);
    });
    // Lines of an earlier version count as of this start: rewritten with that time, they go on
    // ageing from it instead of starting again at every start. A time a line stated beyond belief
    // is rewritten as it was believed: the lines bear out the program's time at the next start.
    const bool undated = std::any_of(lines.begin(), lines.end(), [](const DecodedLine& l) { return !l.run_known; });
    if (!leaving && !undated && !disbelieved && static_cast<std::size_t>(file.size) <= JOURNAL_COMPACT_BYTES) return false;
    // Rewritten, a job keeps of its refusals only the last, unless one tells more; what is left out
    // is closed, so that no older copy of the file brings it back.
    compact_record(j.fates, j.closed, now, JOURNAL_KEEP_SECONDS);
    JournalLine marker;
    marker.step = PrintStep::Delivered;
    marker.at = unix_now();
    marker.run_time = now;
    // The marker names the file replaced and, after it, what that file's own marker named: a copy
    // that read any file of the chain follows this one.
    const auto size = static_cast<std::uint64_t>(file.size);
    const bool was_rewritten = !lines.empty() && lines.front().compacted;
    const Compacted replaced = was_rewritten ? lines.front().compacted->next(file.id, size) : Compacted{file.id, size, {}};
    const std::string text = encode_journal_line(marker, replaced) +
                             file_text_of(j.fates, j.closed, now);
    // Still under the old file's lock: another process's next step finds the new file.
    return static_cast<bool>(write_file_whole(path, text, 0600));
}

}  // namespace

namespace journal_internal {

namespace {

thread_local Journal* current_journal = nullptr;

}  // namespace

Journal& JOURNAL() {
    if (current_journal) return *current_journal;
    // Never destroyed: the job thread may still use it when the process ends.
    static auto* journal = new Journal;
    return *journal;
}

UseJournal::UseJournal(Journal& j) : before_(current_journal) { current_journal = &j; }
UseJournal::~UseJournal() { current_journal = before_; }

const ProcessIdentity& Journal::me() const { return self_as ? *self_as : this_process(); }

bool Journal::alive(const ProcessIdentity& who) const { return alive_as ? alive_as(who) : process_alive(who); }

std::string Journal::new_attempt() {
    std::lock_guard lock(names_mu);
    // Named afresh in a process made by fork(): it is another copy.
    if (attempt_prefix.empty() || prefix_pid != me().pid) {
        attempt_prefix = random_name();
        prefix_pid = me().pid;
        attempts_named = 0;
    }
    return attempt_prefix + "-" + std::to_string(++attempts_named);
}

RecordLock::RecordLock(Journal& j, const std::filesystem::path& journal) : j_(j) {
    if (j_.record_held == 0) j_.lock_boundary();
    if (j_.record_held++ == 0) fd_ = lock_record(journal);
}

RecordLock::~RecordLock() {
    if (--j_.record_held > 0) return;
    fd_ = UniqueFd();
    j_.lock_boundary();
}

bool follow_with_note(Journal& j, const std::filesystem::path& path) {
    RecordLock lock(j, path);
    if (auto kept = read_note(path); kept && *kept && (*kept)->damage && !j.damage) return false;
    return static_cast<bool>(write_note(path, note_of(j)));
}

std::string random_name() {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(random_u64()));
    return name;
}

MonoTime mono_now() { return cloud_platform().clock->now(); }

std::int64_t run_now(const Journal& j) { return j.clock.now(mono_now()); }

Result<std::filesystem::path> journal_path(AppHandle& app) { return config_file(app, FISCAL_JOURNAL_FILE); }

// What memory knows of the file, as a note.
Note note_of(const Journal& j) {
    Note n;
    n.length = static_cast<std::uint64_t>(j.read_to);
    n.last_line = j.last_line;
    n.file = j.file.value_or(FileId{});
    stamp_time(n, j);
    n.damage = j.damage;
    n.known = j.known;
    n.known_as = j.known_as;
    n.checked = j.checked;
    return n;
}

void stamp_time(Note& note, const Journal& j) {
    const MonoTime now = mono_now();
    note.program_time = j.clock.now(now);
    note.clock = NoteClock{j.me(), j.clock.passed(now)};
}

void follow_time_of(Journal& j, const Note& note) {
    // A note of this copy's own, or of a copy that no longer runs (one killed, an earlier run, a
    // note planted between two runs), vouches for nothing: its time is believed only as far as
    // the record's lines bear it out.
    if (!note.clock || note.clock->by == j.me() || !j.alive(note.clock->by)) return;
    j.clock.follow(note.clock->passed, note.program_time, mono_now());
}

std::string read_failure(const std::string& cause) {
    return "Nie moge odczytac dziennika paragonow (" + std::string(FISCAL_JOURNAL_FILE) + "): " + cause +
           ". Nowe paragony czekaja, az go naprawisz.";
}

std::string write_failure(const std::string& cause) {
    return "Nie moge zapisac dziennika paragonow (" + std::string(FISCAL_JOURNAL_FILE) + "): " + cause +
           ". Nowe paragony czekaja, az zapis sie uda.";
}

void start_program_clock(Journal& j, const std::filesystem::path& path, const std::optional<Note>& note) {
    if (j.clock.started()) return;
    // The program's own time goes on from where the note left it; an earlier version kept it apart.
    j.clock.start(note ? note->program_time : read_old_saved_time(path).value_or(0), mono_now());
}

void forget_what_was_read(Journal& j) {
    j.unwritten.clear();
    j.fates.clear();
    j.legacy = LegacyAttempts{};
    j.file.reset();
    j.pinned = UniqueFd();
    j.read_to = 0;
    j.tail.clear();
    j.last_line = line_sum("");
    j.loaded = false;
    j.damage.reset();
    j.known = KnownFile::None;
    j.known_as.reset();
    j.closed = ClosedAttempts{};
}

std::string file_text_of(const std::map<std::string, JobFate>& fates, const ClosedAttempts& closed, std::int64_t run) {
    std::string text;
    for (const auto& l : lines_closing(closed, unix_now(), run)) text += encode_journal_line(l);
    std::vector<const JobFate*> kept;
    for (const auto& [job, f] : fates) kept.push_back(&f);
    std::stable_sort(kept.begin(), kept.end(), [](const JobFate* a, const JobFate* b) {
        return std::tie(a->last_run, a->queued_seq) < std::tie(b->last_run, b->queued_seq);
    });
    for (const auto* f : kept)
        for (const auto& l : lines_of(*f)) text += encode_journal_line(l);
    return text;
}

std::optional<JobFate> fate_in(const Journal& j, const std::string& job_id) {
    auto it = j.fates.find(job_id);
    if (it == j.fates.end()) return std::nullopt;
    JobFate f = it->second;
    const auto mine = j.printing.find(job_id);
    for (auto& [id, a] : f.attempts) {
        a.printing_here = mine != j.printing.end() && mine->second.attempt == id && a.unfinished();
        a.printing_elsewhere = a.unfinished() && !a.printing_here && a.begun->by && !(*a.begun->by == j.me()) &&
                               j.alive(*a.begun->by);
    }
    settle_view(f);
    return f;
}

namespace {

// Reads the file this copy holds locked and brings memory up to it: the part after what was read
// when it is the file read before, else the whole of it. `note`: the note at this copy's first
// reading, which the file must bear out.
Result<LockedFile> read_locked(Journal& j, const std::filesystem::path& path, LockedFile file, const std::optional<Note>& note,
                               bool create) {
    const bool known = j.file.has_value();
    if (file.at == AtName::NotAFile) {
        if (known || note) return fail(damage(j, path, "w miejscu pliku jest cos innego niz zwykly plik"));
        return fail(read_failure(os_error_text(EINVAL)));
    }
    if (file.at == AtName::Missing) {
        if (known) return fail(damage(j, path, "plik zniknal w trakcie pracy programu"));
        if (note) return fail(damage(j, path, "plik zniknal od ostatniego zapisu programu"));
        // No file yet: the next step makes one.
        j.loaded = true;
        return file;
    }
    if (static_cast<std::size_t>(file.size) > JOURNAL_FILE_LIMIT)
        return fail(damage(j, path, "plik jest wiekszy niz 64 MiB"));
    if (known && *j.file == file.id) {
        // Shorter than this copy read it, or than another copy noted it after its own step.
        const bool noted_longer = note && note->file == file.id && note->length > static_cast<std::uint64_t>(file.size);
        if (file.size < j.read_to || noted_longer) return fail(damage(j, path, "plik zostal skrocony w trakcie pracy programu"));
        const off_t tail_from = j.read_to - static_cast<off_t>(j.tail.size());
        auto bytes = read_range(file.fd.get(), tail_from, file.size);
        if (!bytes) return fail(bytes.error());
        if (bytes->compare(0, j.tail.size(), j.tail) != 0)
            return fail(damage(j, path, "plik zostal nadpisany w trakcie pracy programu"));
        DecodedBytes read = decode_journal_bytes(std::string_view(*bytes).substr(j.tail.size()), 1);
        if (read.damage) {
            // Told by its line in the file (the one kept aside for the staff to read), counting the
            // lines read before.
            auto before = read_range(file.fd.get(), 0, j.read_to);
            const auto lines_before = before ? std::count(before->begin(), before->end(), '\n') : 0;
            read = decode_journal_bytes(std::string_view(*bytes).substr(j.tail.size()), static_cast<std::size_t>(lines_before) + 1);
            return fail(damage(j, path, *read.damage));
        }
        // Where another copy's note ends in what was read now, the line there is the one it wrote.
        if (note && note->file == file.id && note->length > static_cast<std::uint64_t>(j.read_to) &&
            note->length <= static_cast<std::uint64_t>(j.read_to) + read.whole_end) {
            const std::string_view noted = std::string_view(*bytes).substr(j.tail.size(), note->length - j.read_to);
            if (last_line_sum(noted) != note->last_line) return fail(damage(j, path, "plik nie konczy sie tak, jak program go zostawil"));
        }
        if (note) follow_time_of(j, *note);
        (void)fill_times(read.lines, j.clock);
        apply_read(j, read.lines);
        if (read.whole_end > 0) j.last_line = last_line_sum(std::string_view(*bytes).substr(j.tail.size(), read.whole_end));
        note_read(j, path, file, j.read_to + static_cast<off_t>(read.whole_end), bytes->substr(0, j.tail.size() + read.whole_end));
        return file;
    }
    auto bytes = read_range(file.fd.get(), 0, file.size);
    if (!bytes) return fail(bytes.error());
    DecodedBytes read = decode_journal_bytes(*bytes, 1);
    if (known) {
        // Another file at the name: only other copies' rewrites of the file this one read, one or
        // several in a row, are taken for it.
        const auto read_of = !read.lines.empty() && read.lines.front().compacted ? read.lines.front().compacted->read_of(*j.file)
                                                                                   : std::nullopt;
        const bool rewrite = read_of && *read_of >= static_cast<std::uint64_t>(j.read_to);
        if (!rewrite) return fail(damage(j, path, "plik zostal podmieniony w trakcie pracy programu"));
    }
    // This copy's own rewrite of a file the note vouched for is read before the note follows it.
    const bool own_rewrite = j.rewrote && !read.lines.empty() && read.lines.front().compacted &&
                             read.lines.front().compacted->from == *j.rewrote;
    if (note && !own_rewrite)
        if (auto differs = differs_from_note(*note, *bytes, read)) return fail(damage(j, path, *differs));
    if (read.damage) return fail(damage(j, path, *read.damage));
    if (!j.loaded) believe_stored_time_as_lines_bear_it(j, read.lines);
    // Before any line's time is judged: a copy that runs beside this one vouches for its time.
    if (note) follow_time_of(j, *note);
    const bool disbelieved = fill_times(read.lines, j.clock);
    if (!j.loaded) {
        // Rewritten, the file this descriptor holds has no name any more: the new one is read
        // (again: what it adds is known) and locked instead, and the note follows it.
        if (first_load(j, path, file, read.lines, disbelieved)) {
            j.file.reset();
            j.rewrote = file.id;
            file = LockedFile{};
            auto again = lock_and_read(j, path, create);
            j.rewrote.reset();
            if (again && again->at == AtName::File) follow_with_note(j, path);
            return again;
        }
    } else {
        // Read from the start, the file tells every job's story again; what only memory holds
        // goes on top of it.
        rebuild(j, read.lines);
    }
    j.last_line = last_line_sum(std::string_view(*bytes).substr(0, read.whole_end));
    note_read(j, path, file, static_cast<off_t>(read.whole_end), bytes->substr(0, read.whole_end));
    return file;
}

// This copy's first reading of the record: at a start, or after a check made a fresh one.
Result<LockedFile> load_record(Journal& j, const std::filesystem::path& path, bool create) {
    // A file that a note says was there is never made anew.
    auto before = read_note(path);
    auto file = lock_file(path, create && before && !*before);
    if (!file) return fail(file.error());
    // Read again under the file's lock: a step another copy made meanwhile is seen.
    auto kept = read_note(path);
    if (!kept) {
        start_program_clock(j, path, std::nullopt);
        return fail(damage(j, path, "notatka programu obok niego jest nieczytelna (" + utf8_lossy(kept.error()) + ")"));
    }
    const std::optional<Note> note = *kept;
    start_program_clock(j, path, note);
    if (note) {
        j.known = note->known;
        j.known_as = note->known_as;
        j.checked = note->checked;
        if (note->damage) return fail(take_up_damage(j, path, *note));
    }
    // Left only by a run that found damage, and taken in only by a person's check: whatever
    // became of the note meanwhile, the damage stands.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(known_path_of(path), ec))) {
        if (j.known == KnownFile::None) j.known = KnownFile::Written;
        return fail(damage(j, path, "obok niego lezy plik " + known_path_of(path).filename().string() +
                                        ", ktory program zostawia po znalezieniu uszkodzenia"));
    }
    keep_room_for_the_note(path);
    return read_locked(j, path, std::move(*file), note, create);
}

Result<LockedFile> load(Journal& j, const std::filesystem::path& path, bool create) {
    auto loaded = load_record(j, path, create);
    // Stopped by damage, this copy goes on heeding the note: a check ends the stop.
    if (!loaded && j.damage) j.loaded = true;
    // What this copy learns from now on lives in its memory too, until it is on record where runs
    // keep it: no check starts before it is.
    if (loaded && !j.damage && !j.presence.is_open())
        if (auto present = hold_folder(path.parent_path(), false, std::chrono::milliseconds(0))) j.presence = std::move(*present);
    return loaded;
}

// A person's check, in another copy or this one, ended the damage this copy knew of (or a record
// this copy had read gave way to the fresh one): the record at the name is read as at a start, and
// what this copy knew joins it. Under a merge of sets of lines nothing it adds undoes a line there;
// what the record lacks is written before anything else.
Result<LockedFile> follow_check(Journal& j, const std::filesystem::path& path, bool create) {
    std::map<std::string, JobFate> knew = std::move(j.fates);
    std::vector<JournalLine> held = std::move(j.unwritten);
    const ClosedAttempts knew_closed = std::move(j.closed);
    forget_what_was_read(j);
    auto loaded = load(j, path, create);
    if (ClosedAttempts joined = j.closed; joined.join(knew_closed))
        for (const auto& l : lines_closing(knew_closed, unix_now(), run_now(j))) {
            apply(j, l);
            if (loaded) j.unwritten.push_back(l);
        }
    for (const auto& [job, f] : knew) {
        const auto lines = lines_of(f);
        if (!join_changes(j.fates, job, lines)) continue;
        for (const auto& l : lines) {
            apply(j, l);
            if (loaded) j.unwritten.push_back(l);
        }
    }
    for (const auto& l : held) {
        if (loaded && join_changes(j.fates, l.job_id, {l})) j.unwritten.push_back(l);
        apply(j, l);
    }
    if (!loaded) {
        // Stopped again: the steps it holds still wait to be written, and what it knew goes where
        // runs keep it.
        j.unwritten = std::move(held);
        if (j.damage) keep_damage_on_record(j, path);
    }
    return loaded;
}

}  // namespace

Result<LockedFile> lock_and_read(Journal& j, const std::filesystem::path& path, bool create) {
    if (!j.loaded) return load(j, path, create);
    // A file this process has read, or one that a note says was there, is never made anew behind
    // its back.
    bool may_make = false;
    if (create && !j.file)
        if (auto noted = read_note(path); noted && !*noted) may_make = true;
    auto file = lock_file(path, may_make);
    if (!file) return fail(j.damage ? *j.damage : file.error());
    // The note as it is on disk, under the file's lock: what another copy found or checked.
    auto kept = read_note(path);
    if (kept && *kept) {
        const Note& n = **kept;
        if (!n.damage && n.checked != j.checked) {
            *file = LockedFile{};
            return follow_check(j, path, create);
        }
        if (n.damage && !j.damage) return fail(take_up_damage(j, path, n));
    }
    if (j.damage) {
        keep_damage_on_record(j, path);
        return fail(*j.damage);
    }
    // The file must bear out the note on disk, whoever wrote it: a file this copy never read
    // before (another copy made it) is looked at as a start looks at it.
    return read_locked(j, path, std::move(*file), kept && *kept ? std::optional<Note>(**kept) : std::nullopt, create);
}

}  // namespace journal_internal

namespace {

// Appends the lines to the locked file and syncs them (append_synced), then memory and the note
// follow.
Status append_locked(Journal& j, const std::filesystem::path& path, LockedFile& file, const std::string& text,
                     std::uint64_t text_last_line) {
    // An end that comes now waits for the lines; one that came parks here, before the write.
    FileWriteScope scope;
    if (auto appended = append_synced(file, path, j.read_to, text); !appended) return appended;
    note_read(j, path, file, j.read_to + static_cast<off_t>(text.size()), j.tail + text);
    j.last_line = text_last_line;
    // A note that fails to follow is behind the file, which a start accepts; the next append
    // writes it again.
    follow_with_note(j, path);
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

// A step that could not reach the file still counts in memory (a Begun step never does), and
// waits there to be written before anything else. While a damage stands, what this copy knows
// goes where runs keep it at once: the outcome that found the damage is never lost with the run.
void hold_in_memory(Journal& j, const std::filesystem::path& path, const std::vector<JournalLine>& lines) {
    bool held = false;
    for (const auto& line : lines) {
        if (line.step == PrintStep::Begun) continue;
        apply(j, line);
        j.unwritten.push_back(line);
        held = true;
    }
    if (held && j.damage) keep_damage_on_record(j, path);
}

// A print of this process whose outcome is on record (in the file, or held where runs keep it)
// lets go of the folder: a check may now make a fresh record.
void let_go_of_finished_prints(Journal& j) {
    std::erase_if(j.printing, [&](const auto& kv) {
        auto f = j.fates.find(kv.first);
        if (f == j.fates.end()) return false;
        auto a = f->second.attempts.find(kv.second.attempt);
        return a != f->second.attempts.end() && !a->second.unfinished();
    });
}

// The attempt a step without one named belongs to, as the record has it now: this process's own
// print under way, else the attempt that speaks for the job.
std::string attempt_of_step(const Journal& j, const std::optional<JobFate>& fate, const std::string& job_id) {
    if (auto mine = j.printing.find(job_id); mine != j.printing.end()) return mine->second.attempt;
    return fate ? fate->attempt : std::string();
}

}  // namespace

std::string unrecordable_job_text(const std::string& receipt_number) {
    std::string shown = utf8_lossy(receipt_number.substr(0, std::min<std::size_t>(receipt_number.size(), 40)));
    if (receipt_number.size() > 40) shown += "...";
    return "Zlecenie paragonu " + shown +
           " odrzucone: jego numer albo identyfikator jest za dlugi, by zapisac go w dzienniku paragonow. "
           "Nie drukuje go.";
}

std::string journal_new_attempt() { return JOURNAL().new_attempt(); }

JournalLine journal_line(const std::string& job_id, const std::string& receipt_number, PrintStep step,
                         const nlohmann::ordered_json& body, const std::string& attempt) {
    JournalLine line;
    line.job_id = job_id;
    line.receipt_number = receipt_number;
    line.step = step;
    line.at = unix_now();
    line.body = body;
    line.attempt = attempt.empty() ? journal_new_attempt() : attempt;
    if (step == PrintStep::Begun) line.by = JOURNAL().me();
    return line;
}

Status print_journal_ready(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(read_failure(path.error()));
    auto held = hold_folder(path->parent_path(), false);
    if (!held) return fail(j.damage ? *j.damage : read_failure(held.error()));
    auto file = lock_and_read(j, *path, !j.unwritten.empty());
    if (!file) return fail(j.damage ? *j.damage : read_failure(file.error()));
    if (auto written = write_unwritten(j, *path, *file); !written) return fail(write_failure(written.error()));
    return {};
}

void journal_step_at_end(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    // Never read: nothing is known here that the files do not hold.
    if (!j.loaded) return;
    auto path = journal_path(app);
    if (!path) return;
    j.lock_boundary();
    {
        // The folder is held until the last write of the step: a person's check comes before the
        // step or after it, never between its reading of the note and its writing of it, where the
        // step would put back a damage the check had ended.
        auto held = hold_folder(path->parent_path(), false);
        j.lock_boundary();
        if (held) {
            if (auto file = lock_and_read(j, *path, !j.unwritten.empty())) {
                // The last chance for what a full disk held back: the room kept for a note of damage
                // is given up for it, and made again once there is room.
                if (!write_unwritten(j, *path, *file) && give_up_room(*path)) (void)write_unwritten(j, *path, *file);
            }
            j.lock_boundary();
        }
        keep_damage_on_record(j, *path);
    }
    j.lock_boundary();
}

std::optional<std::string> journal_damage() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return j.damage;
}

Result<JournalChange> journal_change(AppHandle& app, const std::string& job_id, const JournalDecision& decide) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    // Every step holds the folder shared: none goes on while a check makes a fresh record.
    auto held = hold_folder(path->parent_path(), false);
    auto file = held ? lock_and_read(j, *path, true) : Result<LockedFile>(fail(held.error()));
    Status ready = file ? write_unwritten(j, *path, *file) : Status(fail(file.error()));
    auto stamp = [&](std::vector<JournalLine>& lines) {
        for (auto& l : lines)
            if (!l.run_time) l.run_time = run_now(j);
    };
    // Decided on what memory holds when the file cannot be used: an outcome is never lost to it.
    auto lines = decide(fate_in(j, job_id));
    stamp(lines);
    auto text = text_of(lines);
    // A line too long for the record is that job's own fault: refused alone, it holds up no other,
    // and is never held in memory, where it would stop every write after it.
    if (!text) return fail(write_failure(text.error()));
    if (!ready) {
        hold_in_memory(j, *path, lines);
        let_go_of_finished_prints(j);
        return fail(j.damage ? *j.damage : write_failure(ready.error()));
    }
    if (lines.empty()) return JournalChange{fate_in(j, job_id), false};
    if (auto written = append_locked(j, *path, *file, text->first, text->second); !written) {
        hold_in_memory(j, *path, lines);
        let_go_of_finished_prints(j);
        return fail(write_failure(written.error()));
    }
    for (const auto& l : lines) apply(j, l);
    let_go_of_finished_prints(j);
    return JournalChange{fate_in(j, job_id), true};
}

namespace {

JournalLine begun_line(const std::string& job_id, const std::string& receipt_number,
                       const std::optional<CounterReading>& counter, const std::string& attempt) {
    JournalLine line = journal_line(job_id, receipt_number, PrintStep::Begun, nullptr, attempt);
    if (counter) {
        line.counter_before = counter->value;
        line.counter_field = counter->field;
        line.printer_id = counter->printer;
    }
    return line;
}

bool fits_the_record(JournalLine line) {
    line.run_time = 0;  // the length is what matters here; the time is set when it is written
    return encode_journal_line(line).size() + CLAIM_ROOM <= JOURNAL_LINE_LIMIT;
}

}  // namespace

bool journal_line_fits(const JournalLine& line) {
    JournalLine timed = line;
    // The time it is written with, at its longest.
    if (!timed.run_time) timed.run_time = PROGRAM_TIME_CEILING;
    return encode_journal_line(timed).size() <= JOURNAL_LINE_LIMIT;
}

bool journal_holds_job(const std::string& job_id, const std::string& receipt_number) {
    // Named as long as a name this copy gives.
    return fits_the_record(begun_line(job_id, receipt_number, std::nullopt, std::string(24, '0')));
}

Result<PrintClaim> journal_claim_print(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                       const std::optional<CounterReading>& counter) {
    // Named as long as a name this copy gives; the name itself is given when the claim is decided.
    if (!fits_the_record(begun_line(job_id, receipt_number, counter, std::string(24, '0')))) return PrintClaim::Unrecordable;
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    // The folder is held from before the begun line until the outcome is on record: no check makes
    // a fresh record that could miss this print.
    auto hold = hold_folder(path->parent_path(), false);
    if (!hold) return fail(write_failure(hold.error()));
    // Decided on the record as it is now, under the file's lock: another process's begun line is
    // seen here.
    // The attempt is named under the journal's lock, as its line goes on record: a process's
    // attempts reach the record in the order it names them, which what a rewrite closes relies on.
    std::string attempt;
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::vector<JournalLine> {
        const JournalLine line = begun_line(job_id, receipt_number, counter, {});
        if (!step_allowed(fate, line.attempt, PrintStep::Begun)) return {};
        attempt = line.attempt;
        return {line};
    });
    if (!change) return fail(change.error());
    if (!change->appended) return PrintClaim::OnRecord;
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    j.printing[job_id] = Printing{attempt, std::move(*hold)};
    return PrintClaim::Claimed;
}

std::optional<std::string> journal_own_print(const std::string& job_id) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto it = j.printing.find(job_id);
    if (it == j.printing.end()) return std::nullopt;
    return it->second.attempt;
}

Result<bool> journal_counter_read_again(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                        const std::optional<CounterReading>& counter) {
    auto mine = journal_own_print(job_id);
    if (!mine) return false;
    // The one step a print under way takes before its outcome: only this process's own, whose
    // reading it replaces, never a print a dead run cut off or another copy holds.
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::vector<JournalLine> {
        if (!step_allowed(fate, *mine, PrintStep::Begun)) return {};
        JournalLine line = begun_line(job_id, receipt_number, counter, *mine);
        line.reading = fate->attempts.at(*mine).begun->reading + 1;
        return {line};
    });
    if (!change) return fail(change.error());
    return change->appended;
}

Result<bool> journal_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number, PrintStep step,
                          const nlohmann::ordered_json& body, const std::optional<JobWarning>& warning,
                          const std::string& attempt) {
    // A print begins by its claim, and a warning is checked by its kind: each a transaction of its own.
    if (step == PrintStep::Begun || step == PrintStep::Checked) return false;
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::vector<JournalLine> {
        auto& j = JOURNAL();
        std::string of = attempt.empty() ? attempt_of_step(j, fate, job_id) : attempt;
        // Nothing on record of the job: a step that may stand alone (its outcome, its report given
        // up) is an attempt of its own.
        if (of.empty()) of = j.new_attempt();
        if (!step_allowed(fate, of, step)) return {};
        JournalLine line = journal_line(job_id, receipt_number, step, body, of);
        line.warning = warning;
        return {line};
    });
    if (!change) return fail(change.error());
    return change->appended;
}

Result<bool> journal_check_warnings(AppHandle& app, const std::string& job_id, const std::string& kind) {
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::vector<JournalLine> {
        std::vector<JournalLine> lines;
        if (!fate) return lines;
        for (const auto& w : fate->standing_warnings()) {
            if (w.warning.kind != kind) continue;
            JournalLine line = journal_line(job_id, fate->receipt_number, PrintStep::Checked, nullptr, w.attempt);
            line.checks = kind;
            lines.push_back(std::move(line));
        }
        return lines;
    });
    if (!change) return fail(change.error());
    return change->appended;
}

std::optional<JobFate> journal_fate(const std::string& job_id) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return fate_in(j, job_id);
}

namespace {

// The fates that `keep` picks, as the record holds them now, in the order `before` gives.
template <typename Keep, typename Before>
std::vector<JobFate> fates_where(Keep keep, Before before) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    std::vector<JobFate> out;
    for (const auto& [job, f] : j.fates)
        if (auto fate = fate_in(j, job); keep(*fate)) out.push_back(std::move(*fate));
    std::stable_sort(out.begin(), out.end(), before);
    return out;
}

}  // namespace

std::vector<JobFate> journal_cut_off() {
    return fates_where([](const JobFate& f) { return f.cut_off(); },
                       [](const JobFate& a, const JobFate& b) { return a.begun_at < b.begun_at; });
}

std::vector<JobFate> journal_waiting_reports() {
    return fates_where([](const JobFate& f) { return f.in_outbox(); }, [](const JobFate& a, const JobFate& b) {
        return std::tie(a.queued_run, a.queued_seq) < std::tie(b.queued_run, b.queued_seq);
    });
}

std::vector<JobFate> journal_warnings() {
    return fates_where([](const JobFate& f) { return f.warning_stands(); },
                       [](const JobFate& a, const JobFate& b) { return a.warned_seq < b.warned_seq; });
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
    auto held = hold_folder(path->parent_path(), false);
    if (!held) return;
    // Under the file's lock, after a fresh read: the note describes the file as it is. Without a
    // file there is nothing to age, and a note alone would be taken for a journal lost.
    auto file = lock_and_read(j, *path, false);
    if (!file || file->at != AtName::File) return;
    if (follow_with_note(j, *path)) j.time_saved = now;
}

void reset_print_journal() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    forget_what_was_read(j);
    j.clock.reset();
    j.time_saved.reset();
    j.printing.clear();
    j.presence = UniqueFd();
    j.checked.clear();
}

}  // namespace orlenta
