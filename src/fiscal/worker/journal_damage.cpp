// Damage of the print journal: put on record before it is acted on, what the jobs' stories keep
// through it, and the fresh record that a person's look at the printer starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cloud/token.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/print_journal_internal.h"
#include "util/file_io.h"
#include "util/unique_fd.h"

namespace orlenta {

using namespace journal_internal;

namespace {

std::string damage_text(const std::string& cause) {
    return "Dziennik paragonow (" + std::string(FISCAL_JOURNAL_FILE) + ") jest uszkodzony: " + cause +
           ". Drukowanie wstrzymane: sprawdz na drukarce ostatnie paragony i oznacz to ostrzezenie jako "
           "sprawdzone; program zachowa wtedy uszkodzony plik obok i zacznie nowy dziennik.";
}

std::filesystem::path known_path_of(const std::filesystem::path& journal) {
    return journal.parent_path() / (journal.filename().string() + ".known");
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

// Folds what an earlier damage of this record kept of the jobs' stories.
Status fold_known(const std::filesystem::path& journal, std::map<std::string, JobFate>& fates, std::int64_t run) {
    UniqueFd fd(::open(known_path_of(journal).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return errno == ENOENT ? Status{} : fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return fold_readable(fd.get(), fates, run);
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

// The fates of `fates` with what this process knew on top of them, as the file's text.
std::string text_with_what_memory_knows(const Journal& j, const std::map<std::string, JobFate>& fates) {
    std::string text = file_text_of(fates);
    for (const auto& [job, f] : j.fates)
        for (const auto& l : lines_of(f)) text += encode_journal_line(l);
    for (const auto& l : j.unwritten) text += encode_journal_line(l);
    return text;
}

void keep_what_memory_knows(Journal& j, const std::filesystem::path& path) {
    if (j.fates.empty() && j.unwritten.empty()) return;
    std::map<std::string, JobFate> fates;
    (void)fold_known(path, fates, run_now(j));
    (void)write_file_whole(known_path_of(path), text_with_what_memory_knows(j, fates), 0600);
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

}  // namespace

namespace journal_internal {

std::string damage(Journal& j, const std::filesystem::path& path, const std::string& cause) {
    // What this run saw of every job outlives the run: a damage found while it runs is not made
    // worse by a restart before a person has looked.
    keep_what_memory_knows(j, path);
    return put_damage_on_record(j, path, damage_text(cause));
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
    (void)put_damage_on_record(j, *path, text);
}

Status start_fresh_journal(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    if (!j.clock.started()) {
        auto kept = read_note(*path);
        start_program_clock(j, *path, kept ? *kept : std::nullopt);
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
    const std::string text = text_with_what_memory_knows(j, fates);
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
    forget_what_was_read(j);
    auto again = lock_and_read(j, *path, false);
    if (!again) return fail(j.damage ? *j.damage : read_failure(again.error()));
    return {};
}

}  // namespace orlenta
