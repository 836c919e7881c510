// Damage of the print journal: put on record before it is acted on, what the jobs' stories keep
// through it, and the fresh record that a person's look at the printer starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>

#include "cloud/token.h"
#include "fiscal/worker/fresh_fold.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/print_journal_internal.h"
#include "util/file_io.h"
#include "util/unique_fd.h"

namespace orlenta {

using namespace journal_internal;

namespace {

constexpr std::size_t READ_CHUNK = 1u << 20;

std::string damage_text(const std::string& cause) {
    return "Dziennik paragonow (" + std::string(FISCAL_JOURNAL_FILE) + ") jest uszkodzony: " + cause +
           ". Drukowanie wstrzymane: sprawdz na drukarce ostatnie paragony i oznacz to ostrzezenie jako "
           "sprawdzone; program zachowa wtedy uszkodzony plik obok i zacznie nowy dziennik.";
}

// Every line of the file, read a piece at a time however large the file is: each journal line is
// handed to `take`, with where it ends in the file. Answers how many lines were no journal line (one too long to be the program's
// counts too, and so do bytes after the last line break).
Result<std::size_t> each_line(int fd, const std::function<void(const DecodedLine&, std::uint64_t end)>& take) {
    std::string carry;
    std::size_t bad = 0;
    bool skipping = false;  // inside a line too long to be one of the program's
    for (off_t at = 0;;) {
        auto chunk = read_range(fd, at, at + static_cast<off_t>(READ_CHUNK));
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
            if (skipping) {
                ++bad;
            } else {
                carry.append(*chunk, pos, end - pos);
                if (auto l = decode_journal_line(carry)) {
                    if (!l->compacted) take(*l, static_cast<std::uint64_t>(at) - chunk->size() + end + 1);
                } else {
                    ++bad;
                }
            }
            carry.clear();
            skipping = false;
            pos = end + 1;
        }
    }
    if (skipping || !carry.empty()) ++bad;
    return bad;
}

// Reads the file in pieces, whatever its size; the lines that are no journal line are counted, and
// counted only.
Status fold_file(int fd, FreshFold& fold) {
    auto read = each_line(fd, [&](const DecodedLine& l, std::uint64_t end) { fold.file_line(l, end); });
    if (!read) return fail(read.error());
    return {};
}

// The length and sum of the bytes `fd` reads.
Result<Vouch> vouch_of(int fd) {
    Vouch v;
    for (off_t at = 0;;) {
        auto chunk = read_range(fd, at, at + static_cast<off_t>(READ_CHUNK));
        if (!chunk) return fail(chunk.error());
        if (chunk->empty()) return v;
        at += static_cast<off_t>(chunk->size());
        v.length += chunk->size();
        v.sum = line_sum(*chunk, v.sum);
    }
}

// What the file of what a run knew gave: nothing there, or why it cannot be taken for the file
// the run wrote.
struct KnownRead {
    bool present = false;
    std::optional<std::string> lost;
};

// Folds what an earlier damage of this record kept of the jobs' stories: every line that can be
// read. The note vouches for the file as it was written (`as`; none where an earlier version wrote
// the note): one that differs is lost, and what can be read of it joins the fold as knowledge
// nothing vouches for.
KnownRead fold_known(const std::filesystem::path& journal, FreshFold& fold, const std::optional<Vouch>& as) {
    const auto path = known_path_of(journal);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return {true, os_error_text(errno)};
    }
    if (!S_ISREG(st.st_mode)) return {true, std::string("w miejscu pliku jest cos innego niz zwykly plik")};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return {true, os_error_text(errno)};
    bool differs = false;
    if (as) {
        if (::fstat(fd.get(), &st) != 0) return {true, os_error_text(errno)};
        differs = static_cast<std::uint64_t>(st.st_size) != as->length;
        if (!differs) {
            auto found = vouch_of(fd.get());
            if (!found) return {true, found.error()};
            differs = *found != *as;
        }
    }
    auto bad = each_line(fd.get(), [&](const DecodedLine& l, std::uint64_t) { fold.known_file_line(l, !differs); });
    if (!bad) return {true, bad.error()};
    if (differs) return {true, std::string("nie jest taki, jakim program go zapisal")};
    if (*bad > 0) return {true, "ma nieczytelne wiersze (" + std::to_string(*bad) + ")"};
    return {true, std::nullopt};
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

// Moves what stands at the name aside whole, under a name nothing else uses.
Status move_aside(const std::filesystem::path& path) {
    for (int attempt = 0;; ++attempt) {
        auto moved = rename_no_replace(path, free_aside_name(path));
        if (moved || attempt >= 100 || moved.error() != os_error_text(EEXIST)) return moved;
    }
}

// Whether the descriptors read the same bytes, both `size` long.
bool same_bytes(int a, int b, off_t size) {
    for (off_t at = 0; at < size; at += static_cast<off_t>(READ_CHUNK)) {
        auto x = read_range(a, at, at + static_cast<off_t>(READ_CHUNK));
        auto y = read_range(b, at, at + static_cast<off_t>(READ_CHUNK));
        if (!x || !y || *x != *y) return false;
    }
    return true;
}

// The file kept aside already: the same file under an aside name, or a copy of the same bytes.
bool kept_aside_already(const std::filesystem::path& path, const LockedFile& file) {
    const std::string prefix = path.filename().string() + ".damaged-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == file.id) return true;
        if (st.st_size != file.size) continue;
        UniqueFd other(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (other.is_open() && same_bytes(file.fd.get(), other.get(), file.size)) return true;
    }
    return false;
}

// The damaged file is kept for whoever wants to read it, once: a second check after one that
// failed finds it kept. A second name for the same file costs no room on a full disk; a copy is
// made only where the file system has no such names.
Status keep_aside_once(const std::filesystem::path& path, const LockedFile& file) {
    if (kept_aside_already(path, file)) return {};
    const auto aside = free_aside_name(path);
    const std::string held = "/proc/self/fd/" + std::to_string(file.fd.get());
    if (::linkat(AT_FDCWD, held.c_str(), AT_FDCWD, aside.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    return copy_file_whole(file.fd.get(), aside, 0600);
}

// The file of what runs knew, lost, is kept for whoever wants to read it, once: a second name of
// the same file where it is one, else whatever stands at the name moved aside whole.
void keep_known_aside(const std::filesystem::path& journal) {
    const auto path = known_path_of(journal);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.is_open()) {
            LockedFile held;
            held.fd = std::move(fd);
            held.at = AtName::File;
            held.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            held.size = st.st_size;
            if (keep_aside_once(path, held)) return;
        }
    }
    (void)move_aside(path);
}

// The note as it is on disk, or what memory knows of the file where it cannot be read: what the
// damage's note is written over.
Note note_on_disk_or_memory(Journal& j, const std::filesystem::path& path) {
    auto kept = read_note(path);
    if (kept && *kept) return **kept;
    if (j.file) return note_of(j);
    Note note;
    stamp_time(note, j);
    note.checked = j.checked;
    return note;
}

// Adds what this copy knows of every job to the file in which runs keep it while a damage stands:
// that file's lines and this copy's joined, written whole, and the note vouches for it. The note on
// disk says what the file is, never this copy's memory of it: another copy may have added to it
// since. A file that is not the one the note vouches for (removed, cut, grown, garbled, replaced)
// is lost: it is kept aside once, its loss noted for the check to tell, and the new file holds what
// could still be read of it.
void keep_what_memory_knows(Journal& j, const std::filesystem::path& path) {
    if (j.fates.empty() && j.closed.empty()) return;
    // Read, joined and written whole while no other copy and no check does the same: each adds to
    // what the other wrote, never over it.
    RecordLock lock(j, path);
    Note note = note_on_disk_or_memory(j, path);
    FreshFold known(run_now(j), unix_now());
    const KnownRead read = fold_known(path, known, note.known_as);
    std::optional<std::string> lost = read.lost;
    // One on its way and not there yet was never written; one written and not there is lost.
    if (!read.present && note.known == KnownFile::Written) lost = "zniknal";
    const bool adds = std::any_of(j.fates.begin(), j.fates.end(), [&](const auto& kv) {
        return join_changes(known.fates(), kv.first, lines_of(kv.second));
    }) || ClosedAttempts(known.closed()).join(j.closed);
    if (!lost && !adds) return;
    if (lost) {
        if (read.present) keep_known_aside(path);
        if (!note.known_lost && note.known != KnownFile::LossTold) note.known_lost = *lost;
    }
    known.known_fates(j.fates, j.closed);
    const std::string text = file_text_of(known.fates(), known.closed(), run_now(j));
    if (auto written = write_file_whole(known_path_of(path), text, 0600)) {
        if (note.known != KnownFile::LossTold) note.known = KnownFile::Written;
        note.known_as = Vouch{text.size(), line_sum(text)};
    } else {
        // Not written (a full disk): the check tells it was lost; this copy tries again at its
        // next step.
        if (!note.known_lost && note.known != KnownFile::LossTold) note.known_lost = "nie dal sie zapisac (" + written.error() + ")";
        if (note.known == KnownFile::None) note.known = KnownFile::Pending;
    }
    note.damage = j.damage;
    if (write_note(path, note)) {
        j.known = note.known;
        j.known_as = note.known_as;
    }
}

// Damage is written down before it is acted on: the note keeps it through any end of the program,
// and every start stops on it until a person has looked. The first damage found is the one told,
// until a check finds more to tell. Where this copy knows of jobs, the note says the file of what
// it knew is on its way: a crash before it is written and vouched for is told at the check.
std::string put_damage_on_record(Journal& j, const std::filesystem::path& path, const std::string& text) {
    if (!j.damage) j.damage = text;
    RecordLock lock(j, path);
    Note note = note_on_disk_or_memory(j, path);
    if (j.file) {
        // Where the file stood as this copy last read it; what the note says of the file of what
        // runs knew stays as the note on disk says it.
        const Note mine = note_of(j);
        note.length = mine.length;
        note.last_line = mine.last_line;
        note.file = mine.file;
        note.program_time = mine.program_time;
        note.clock = mine.clock;
    }
    note.damage = j.damage;
    if (!j.fates.empty() && note.known == KnownFile::None) note.known = KnownFile::Pending;
    (void)write_note(path, note);
    j.known = note.known;
    j.known_as = note.known_as;
    return *j.damage;
}

std::string known_lost_cause(const std::filesystem::path& journal, const std::string& what) {
    return "plik " + known_path_of(journal).filename().string() +
           ", w ktorym program zapisal, co wiedzial o paragonach, gdy znalazl uszkodzenie, " + what +
           "; program moze nie wiedziec, ktore z tych paragonow juz wydrukowal, wiec porownaj ostatnie paragony na "
           "drukarce z aplikacja";
}

}  // namespace

namespace journal_internal {

std::filesystem::path known_path_of(const std::filesystem::path& journal) {
    return journal.parent_path() / (journal.filename().string() + ".known");
}

std::string damage(Journal& j, const std::filesystem::path& path, const std::string& cause) {
    // On record first, then what this run saw of every job: a damage found while it runs is not
    // made worse by a restart before a person has looked.
    RecordLock lock(j, path);
    put_damage_on_record(j, path, damage_text(cause));
    keep_what_memory_knows(j, path);
    j.presence = UniqueFd();
    return *j.damage;
}

std::string take_up_damage(Journal& j, const std::filesystem::path& path, const Note& note) {
    j.damage = note.damage;
    j.known = note.known;
    j.known_as = note.known_as;
    keep_what_memory_knows(j, path);
    j.presence = UniqueFd();
    return *j.damage;
}

void keep_damage_on_record(Journal& j, const std::filesystem::path& path) {
    if (!j.damage) return;
    RecordLock lock(j, path);
    auto note = read_note(path);
    // A check this copy has not followed yet ended the damage: it is never put back. The copy's
    // next step follows the fresh record with what it knows, as every copy that runs does.
    if (note && *note && !(*note)->damage && (*note)->checked != j.checked) return;
    // The note lost the damage (removed, garbled, put back): it has it again.
    if (!note || !*note || !(*note)->damage) put_damage_on_record(j, path, *j.damage);
    keep_what_memory_knows(j, path);
    j.presence = UniqueFd();
}

}  // namespace journal_internal

void note_journal_damage(AppHandle& app, const std::string& text) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    if (j.damage) return;
    auto path = journal_path(app);
    if (!path) {
        j.damage = text;
        return;
    }
    auto held = hold_folder(path->parent_path(), false);
    (void)put_damage_on_record(j, *path, text);
}

Result<FreshJournal> start_fresh_journal(AppHandle& app) {
    auto& j = JOURNAL();
    std::unique_lock lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    {
        // A step first: another copy's damage is taken up here (what this copy knows goes where
        // runs keep it), and a record with nothing to set aside goes on as it is.
        auto step = hold_folder(path->parent_path(), false);
        if (!step) return fail(write_failure(step.error()));
        if (!j.clock.started()) start_program_clock(j, *path, std::nullopt);
        auto kept = read_note(*path);
        if (kept && *kept && (*kept)->damage && !j.damage) (void)take_up_damage(j, *path, **kept);
        if (!j.damage) {
            auto file = lock_and_read(j, *path, false);
            if (!file) return fail(j.damage ? *j.damage : read_failure(file.error()));
            return FreshJournal{};
        }
    }
    // This process's own prints are in what it knows, which the fresh record takes in: the folder
    // it held for them does not hold up its own check.
    for (auto& [job, p] : j.printing) p.hold = UniqueFd();
    j.presence = UniqueFd();
    // The folder whole: no copy prints or takes a step while the fresh record is made, and a copy
    // that runs is waited for until what it knows is where runs keep it. Meanwhile this copy's other
    // threads read the record as it stands: only this thread changes it.
    lock.unlock();
    auto whole = hold_folder(path->parent_path(), true, j.check_patience);
    lock.lock();
    if (!whole)
        return fail("Inna kopia programu drukuje wlasnie paragon albo jeszcze nie zapisala, co wie o paragonach; "
                    "sprawdz ostrzezenie ponownie za chwile.");
    // Then the journal's own lock and the record's: a copy that could not hold the folder (and so
    // still adds what it knows) is waited for too.
    auto file = lock_file(*path, false);
    if (!file) return fail(write_failure(file.error()));
    std::optional<RecordLock> record;
    record.emplace(j, *path);
    // The note on disk says what stands, read again now that nothing else moves: another copy's
    // check may have ended the damage meanwhile, and what became of the file of what runs knew is
    // what the note says, whatever this copy remembers of it.
    auto kept = read_note(*path);
    const std::optional<Note> note = kept ? *kept : std::nullopt;
    if (note && !note->damage && note->checked != j.checked) {
        record.reset();
        *file = LockedFile{};
        *whole = UniqueFd();
        auto again = lock_and_read(j, *path, false);
        if (!again) return fail(j.damage ? *j.damage : read_failure(again.error()));
        return FreshJournal{};
    }
    if (note) {
        j.known = note->known;
        j.known_as = note->known_as;
    }
    // The file's lines as they stand, what runs that found the damage knew and what this copy
    // knows, merged: each line joins the attempt it names, so nothing undoes a line of another source.
    FreshFold fold(run_now(j), unix_now(), note ? note->length : 0);
    if (file->at == AtName::File)
        if (auto read = fold_file(file->fd.get(), fold); !read) return fail(read_failure(read.error()));
    // What runs that found the damage saw. Lost (gone, unreadable, not what the note says was
    // written, or never written whole), it is never passed over in silence: the staff is told
    // first, and the next check goes on with what can be read of it, which nothing vouches for.
    const KnownRead known = fold_known(*path, fold, j.known_as);
    std::optional<std::string> lost = known.lost;
    if (!known.present && (j.known == KnownFile::Written || j.known == KnownFile::Pending)) lost = "zniknal";
    if (!lost && note && note->known_lost) lost = note->known_lost;
    if (!lost && j.known == KnownFile::Pending) lost = "nie zostal zapisany do konca";
    if (lost && j.known != KnownFile::LossTold) {
        j.damage = damage_text(known_lost_cause(*path, *lost));
        Note told = note ? *note : note_of(j);
        told.damage = j.damage;
        told.known = KnownFile::LossTold;
        (void)write_note(*path, told);
        j.known = KnownFile::LossTold;
        return fail(*j.damage);
    }
    fold.known_fates(j.fates, j.closed);
    if (file->at == AtName::File) {
        if (auto aside = keep_aside_once(*path, *file); !aside) return fail(write_failure(aside.error()));
    } else if (file->at == AtName::NotAFile) {
        // A folder or a link at the name goes aside whole: the fresh record needs the name.
        if (auto moved = move_aside(*path); !moved) return fail(write_failure(moved.error()));
    }
    const std::string text = fold.text();
    if (auto written = write_file_whole(*path, text, 0600); !written) return fail(write_failure(written.error()));
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return fail(write_failure(os_error_text(errno)));
    // The checked damage leaves the record last: a crash before this leaves it standing. The note
    // names this check, so that every copy that runs follows the fresh record.
    const std::string token = random_name();
    Note fresh;
    fresh.length = text.size();
    fresh.last_line = last_line_sum(text);
    fresh.file = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    stamp_time(fresh, j);
    fresh.checked = token;
    if (auto noted = write_note(*path, fresh); !noted) return fail(write_failure(noted.error()));
    // Taken in, or its loss told and checked: kept aside when lost, for whoever wants to read it.
    if (known.present) {
        if (known.lost) keep_known_aside(*path);
        std::error_code gone;
        std::filesystem::remove(known_path_of(*path), gone);
    }
    forget_what_was_read(j);
    j.checked = token;
    record.reset();
    *file = LockedFile{};
    *whole = UniqueFd();
    auto again = lock_and_read(j, *path, false);
    if (!again) return fail(j.damage ? *j.damage : read_failure(again.error()));
    return FreshJournal{fold.left_out()};
}

}  // namespace orlenta
