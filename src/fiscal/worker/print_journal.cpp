#include "fiscal/worker/print_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/drivers/receipt.h"
#include "fiscal/worker/job_results.h"
#include "util/file_io.h"
#include "util/json_read.h"
#include "util/process_end.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace orlenta {

namespace {

// A job takes a few lines of a few hundred bytes, and the file is cut down to the jobs kept at a
// start, so this is far beyond it, yet a planted giant is not read into memory at once.
constexpr std::size_t JOURNAL_FILE_LIMIT = 64u << 20;
// Above this, the file is rewritten with the lines that make up each job's fate at the next start.
constexpr std::size_t JOURNAL_COMPACT_BYTES = 1u << 20;
// No line is longer: a longer one is not written, and an unfinished line longer than this at the
// end of the file was no append cut off by a crash.
constexpr std::size_t JOURNAL_LINE_LIMIT = 64u << 10;
// A print is claimed only with room left in its line for every later step of the job (the body of
// a report, a reason of up to 500 characters).
constexpr std::size_t CLAIM_ROOM = 8u << 10;
// How long a step waits for another process's append or compaction to let go of the file.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(10);
// How many bytes before the end of what was read are compared with the file at every step: a
// file written over from the start, or copied back from an older one, differs there.
constexpr std::size_t TAIL_BYTES = 256;
// How often the program's own time is saved at most.
constexpr auto TIME_SAVE_EVERY = std::chrono::seconds(60);
// Every line the program writes begins so; an append cut off by a crash leaves a beginning of it.
constexpr std::string_view LINE_START = R"({"job_id":")";

constexpr std::pair<PrintStep, std::string_view> STEP_NAMES[] = {
    {PrintStep::Begun, "begun"},         {PrintStep::Printed, "printed"},
    {PrintStep::Failed, "failed"},       {PrintStep::Uncertain, "uncertain"},
    {PrintStep::Undelivered, "undelivered"}, {PrintStep::Delivered, "delivered"},
    {PrintStep::GivenUp, "given_up"},
};

std::string_view step_name(PrintStep step) {
    for (const auto& [s, name] : STEP_NAMES)
        if (s == step) return name;
    return "begun";
}

std::optional<PrintStep> step_of(std::string_view name) {
    for (const auto& [s, n] : STEP_NAMES)
        if (n == name) return s;
    return std::nullopt;
}

struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The first line of a file that a start rewrote with what it held: which file it replaced, and
// how much of it was read. Another process that knew the old file takes the new one for it.
struct Compacted {
    FileId from;
    std::uint64_t size = 0;
};

struct Journal {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, JobFate> fates;
    std::uint64_t seq = 0;
    // The file as last read: which one, the end of its last whole line, and the bytes before it.
    std::optional<FileId> file;
    off_t read_to = 0;
    std::string tail;
    // Steps that count in memory and failed to reach the file; written before any other.
    std::vector<JournalLine> unwritten;
    std::optional<std::string> damage;
    // The file was cut, removed or replaced under the program: only a person's look ends this.
    bool lost_track = false;
    // The file is larger than it may be read at once.
    bool too_large = false;
    // The program's own time: `run_base` seconds at `run_mark`.
    bool run_started = false;
    std::int64_t run_base = 0;
    MonoTime run_mark{};
    std::optional<MonoTime> time_saved;
};

Journal& JOURNAL() {
    // Never destroyed: the job thread may still use it when the process ends.
    static auto* journal = new Journal;
    return *journal;
}

MonoTime mono_now() { return cloud_platform().clock->now(); }

std::int64_t run_now(const Journal& j) {
    if (!j.run_started) return j.run_base;
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(mono_now() - j.run_mark).count();
    return j.run_base + std::max<std::int64_t>(0, passed);
}

std::optional<std::int64_t> read_saved_time(const std::filesystem::path& path) {
    auto bytes = read_file_bounded(path, 4096);
    if (!bytes) return std::nullopt;
    auto value = parse_json(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    const JsonValue* seconds = value->find("seconds");
    if (!seconds) return std::nullopt;
    auto v = read_json_integer(*seconds);
    if (!v || *v < 0) return std::nullopt;
    return *v;
}

std::filesystem::path time_path_of(const std::filesystem::path& journal) { return journal.parent_path() / FISCAL_TIME_FILE; }

// The program's own time goes on from what the last run saved.
void start_run_clock(Journal& j, const std::filesystem::path& journal) {
    if (j.run_started) return;
    j.run_base = read_saved_time(time_path_of(journal)).value_or(0);
    j.run_mark = mono_now();
    j.run_started = true;
}

// A step another run put on record later than this run's time says: the time goes on from there,
// never back.
void catch_up_run_clock(Journal& j, std::int64_t run_time) {
    const std::int64_t now = run_now(j);
    if (run_time > now) j.run_base += run_time - now;
}

nlohmann::ordered_json identity_json(const ProcessIdentity& p) {
    nlohmann::ordered_json j;
    j["boot"] = p.boot;
    j["pid"] = p.pid;
    j["start"] = p.start;
    return j;
}

std::string line_text(const JournalLine& l, const std::optional<Compacted>& compacted = std::nullopt) {
    nlohmann::ordered_json j;
    j["job_id"] = l.job_id;
    j["receipt_number"] = l.receipt_number;
    j["step"] = step_name(l.step);
    j["at"] = l.at;
    if (!l.body.is_null()) j["body"] = l.body;
    if (l.counter_before) j["counter_before"] = *l.counter_before;
    if (l.counter_field) j["counter_field"] = *l.counter_field;
    if (l.printer_id) j["printer"] = *l.printer_id;
    if (l.run_time) j["program_time"] = *l.run_time;
    if (l.by) j["by"] = identity_json(*l.by);
    if (compacted) {
        nlohmann::ordered_json c;
        c["dev"] = compacted->from.dev;
        c["ino"] = compacted->from.ino;
        c["size"] = compacted->size;
        j["compacted"] = c;
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::uint64_t> unsigned_field(const JsonValue& object, const char* name) {
    const JsonValue* v = object.find(name);
    if (!v) return std::nullopt;
    auto n = read_json_integer(*v);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

// A line whose job and step can be read counts, whatever its other fields hold: a printed job
// must not lose its record to a damaged time.
struct ReadLine {
    JournalLine line;
    bool at_known = false;
    bool run_known = false;
    std::optional<Compacted> compacted;
};

Result<ReadLine> read_line(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail(jr::invalid_type(*value, "a journal line"));
    ReadLine out;
    const JsonValue* job = value->find("job_id");
    if (!job) return fail(jr::missing_field("job_id"));
    auto id = jr::text(*job);
    if (!id) return fail(id.error());
    out.line.job_id = std::move(*id);
    const JsonValue* step = value->find("step");
    if (!step) return fail(jr::missing_field("step"));
    auto name = jr::text(*step);
    if (!name) return fail(name.error());
    auto known = step_of(*name);
    if (!known) return fail(jr::invalid_value(*step, "a print step"));
    out.line.step = *known;
    if (const JsonValue* n = value->find("receipt_number"); n && n->is_string()) out.line.receipt_number = n->as_string();
    if (const JsonValue* at = value->find("at")) {
        if (auto v = read_json_integer(*at); v && *v >= 0) {
            out.line.at = *v;
            out.at_known = true;
        }
    }
    if (const JsonValue* body = value->find("body")) out.line.body = body->to_json();
    if (const JsonValue* c = value->find("counter_before"); c && c->is_string()) out.line.counter_before = c->as_string();
    if (const JsonValue* c = value->find("counter_field"); c && c->is_string()) out.line.counter_field = c->as_string();
    if (const JsonValue* c = value->find("printer"); c && c->is_string()) out.line.printer_id = c->as_string();
    if (auto run = unsigned_field(*value, "program_time")) {
        out.line.run_time = static_cast<std::int64_t>(*run);
        out.run_known = true;
    }
    if (const JsonValue* by = value->find("by"); by && by->is_object()) {
        ProcessIdentity who;
        if (const JsonValue* boot = by->find("boot"); boot && boot->is_string()) who.boot = boot->as_string();
        who.pid = static_cast<std::int64_t>(unsigned_field(*by, "pid").value_or(0));
        who.start = unsigned_field(*by, "start").value_or(0);
        out.line.by = who;
    }
    if (const JsonValue* c = value->find("compacted"); c && c->is_object()) {
        auto dev = unsigned_field(*c, "dev");
        auto ino = unsigned_field(*c, "ino");
        auto size = unsigned_field(*c, "size");
        if (dev && ino && size) out.compacted = Compacted{{*dev, *ino}, *size};
    }
    return out;
}

// What an append cut off by a crash can leave after the last whole line: the beginning of a line
// as the program writes them. Anything else there is damage.
bool torn_append(std::string_view tail) {
    if (tail.size() > JOURNAL_LINE_LIMIT || tail.find('\0') != std::string_view::npos) return false;
    const std::size_t n = std::min(tail.size(), LINE_START.size());
    return tail.substr(0, n) == LINE_START.substr(0, n);
}

struct ReadBytes {
    std::vector<ReadLine> lines;
    std::size_t whole_end = 0;  // just past the last whole line
    std::optional<std::string> damage;
};

// The lines of `bytes`, which begin at line `first_line` of the file. `damage` names the first
// damage found; every line that could be read is there all the same.
ReadBytes read_bytes(std::string_view bytes, std::size_t first_line) {
    ReadBytes out;
    std::size_t pos = 0;
    for (std::size_t number = first_line;; ++number) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) break;
        auto line = read_line(bytes.substr(pos, end - pos));
        if (line) {
            out.lines.push_back(std::move(*line));
        } else if (!out.damage) {
            std::string cause = utf8_lossy(line.error());
            if (cause.size() > 200) cause = cause.substr(0, 200) + "...";
            out.damage = "wiersz " + std::to_string(number) + " nie jest wpisem dziennika (" + cause + ")";
        }
        pos = end + 1;
        out.whole_end = pos;
    }
    if (!out.damage && !torn_append(bytes.substr(pos)))
        out.damage = "plik konczy sie " + std::to_string(bytes.size() - pos) +
                     " bajtami, ktore nie sa urwanym wpisem";
    return out;
}

void fold(JobFate& f, const JournalLine& l) {
    f.job_id = l.job_id;
    if (!l.receipt_number.empty() || f.receipt_number.empty()) f.receipt_number = l.receipt_number;
    const std::int64_t run = l.run_time.value_or(0);
    f.last_run = std::max(f.last_run, run);
    switch (l.step) {
        case PrintStep::Begun:
            // A print that begins again (after one refused before it could print) starts its story anew.
            f.begun_at = l.at;
            f.begun_by = l.by;
            f.counter_before = l.counter_before;
            f.counter_field = l.counter_field;
            f.printer_id = l.printer_id;
            f.outcome.reset();
            f.body = nullptr;
            f.first_failure_run.reset();
            f.settled.reset();
            f.queued_run = run;
            break;
        case PrintStep::Printed:
        case PrintStep::Uncertain:
            f.reported = true;
            [[fallthrough]];
        case PrintStep::Failed:
            f.outcome = l.step;
            f.outcome_at = l.at;
            f.body = l.body;
            f.first_failure_run.reset();
            f.settled.reset();
            f.queued_run = run;
            break;
        case PrintStep::Undelivered:
            f.reported = true;
            if (!f.first_failure_run) f.first_failure_run = run;
            f.queued_run = run;
            break;
        case PrintStep::Delivered:
        case PrintStep::GivenUp:
            f.reported = true;
            // Given up stays given up: a later delivery of the same report does not undo the warning.
            if (f.settled != PrintStep::GivenUp) {
                f.settled = l.step;
                f.settled_at = l.at;
            }
            break;
    }
}

// The lines that make up a fate, for a file rewritten with what it holds.
std::vector<JournalLine> lines_of(const JobFate& f) {
    std::vector<JournalLine> out;
    auto add = [&](PrintStep step, std::int64_t at, std::int64_t run) {
        JournalLine l{f.job_id, f.receipt_number, step, at, nullptr, std::nullopt, run, std::nullopt};
        out.push_back(std::move(l));
        return &out.back();
    };
    if (f.begun_at) {
        auto* l = add(PrintStep::Begun, *f.begun_at, f.queued_run);
        l->counter_before = f.counter_before;
        l->counter_field = f.counter_field;
        l->printer_id = f.printer_id;
        l->by = f.begun_by;
    }
    if (f.outcome) add(*f.outcome, f.outcome_at, f.queued_run)->body = f.body;
    if (f.first_failure_run) {
        add(PrintStep::Undelivered, f.outcome_at, *f.first_failure_run);
        if (f.queued_run > *f.first_failure_run) add(PrintStep::Undelivered, f.outcome_at, f.queued_run);
    }
    if (f.settled) add(*f.settled, f.settled_at, f.last_run);
    // A story with no line that says so still must not print.
    if (f.reported && !f.settled && !f.first_failure_run && !f.has_report())
        add(PrintStep::Undelivered, f.outcome_at, f.last_run);
    return out;
}

void apply(Journal& j, const JournalLine& l) {
    JobFate& f = j.fates[l.job_id];
    fold(f, l);
    // Of reports queued in one second, the one queued last goes last.
    if (l.step != PrintStep::Delivered && l.step != PrintStep::GivenUp) f.queued_seq = ++j.seq;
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

// Damage that a fresh reading cannot end: the file the program kept its record in is not there as
// it left it.
std::string lose_track(Journal& j, const std::string& cause) {
    j.lost_track = true;
    j.damage = damage_text(cause);
    return *j.damage;
}

// The file, open and locked against the other process's appends and rewrites. `fd` is not open
// when there is no file and none was to be made.
struct LockedFile {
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
            return fail(os_error_text(errno));
        }
        struct stat st {};
        if (::fstat(f.fd.get(), &st) != 0) return fail(os_error_text(errno));
        // A link, a folder or a pipe at the name is never followed, read or waited on.
        if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
        while (::flock(f.fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return fail(os_error_text(errno));
            if (std::chrono::steady_clock::now() >= give_up) return fail("plik trzyma inny proces");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Locked: the name may meanwhile stand for a file the other process wrote in its place.
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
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

void fill_unknown_times(std::vector<ReadLine>& lines, std::int64_t run) {
    std::int64_t newest = 0;
    for (const auto& l : lines)
        if (l.at_known) newest = std::max(newest, l.line.at);
    if (newest == 0) newest = unix_now();
    for (auto& l : lines) {
        if (!l.at_known) l.line.at = newest;
        // A step of an earlier version, or of a damaged line, counts as of now: its age is never
        // more than the program has seen.
        if (!l.line.run_time) l.line.run_time = run;
    }
}

// A settled job the service may still list again stays this long; one that waits for the
// service, was given up, may have printed or was cut off stays for good.
bool may_leave_record(const JobFate& f, std::int64_t now) {
    const bool done = f.settled == PrintStep::Delivered || (f.outcome == PrintStep::Failed && !f.reported);
    return done && !f.unfinished() && now - f.last_run >= JOURNAL_KEEP_SECONDS;
}

std::string file_text_of(const std::map<std::string, JobFate>& fates) {
    std::vector<const JobFate*> kept;
    for (const auto& [job, f] : fates) kept.push_back(&f);
    std::stable_sort(kept.begin(), kept.end(), [](const JobFate* a, const JobFate* b) {
        return std::tie(a->last_run, a->queued_seq) < std::tie(b->last_run, b->queued_seq);
    });
    std::string text;
    for (const auto* f : kept)
        for (const auto& l : lines_of(*f)) text += line_text(l);
    return text;
}

// The fates of the file's lines, with the steps only memory holds applied again on top.
void rebuild(Journal& j, const std::vector<ReadLine>& lines) {
    j.fates.clear();
    for (const auto& l : lines) {
        if (l.compacted) continue;
        catch_up_run_clock(j, *l.line.run_time);
        apply(j, l.line);
    }
    for (const auto& l : j.unwritten) apply(j, l);
}

// The first reading of the file in this process: jobs past the time they are kept are dropped,
// and a file that grew large is rewritten with what each job's lines add up to, behind a first
// line that names the file it replaces. A failed rewrite leaves the old file, which reads the same.
// Answers whether the file was rewritten.
bool first_load(Journal& j, const std::filesystem::path& path, LockedFile& file, const std::vector<ReadLine>& lines) {
    rebuild(j, lines);
    j.loaded = true;
    const std::int64_t now = run_now(j);
    const auto before = j.fates.size();
    std::erase_if(j.fates, [&](const auto& kv) { return may_leave_record(kv.second, now); });
    // Lines of an earlier version count as of this start: rewritten with that time, they go on
    // ageing from it instead of starting again at every start.
    const bool undated = std::any_of(lines.begin(), lines.end(), [](const ReadLine& l) { return !l.run_known; });
    if (j.fates.size() == before && !undated && static_cast<std::size_t>(file.size) <= JOURNAL_COMPACT_BYTES)
        return false;
    JournalLine marker{"", "", PrintStep::Delivered, unix_now(), nullptr, std::nullopt, now, std::nullopt};
    const std::string text = line_text(marker, Compacted{file.id, static_cast<std::uint64_t>(file.size)}) +
                             file_text_of(j.fates);
    // Still under the old file's lock: another process's next step finds the new file.
    return static_cast<bool>(write_file_whole(path, text, 0600));
}

void note_read(Journal& j, const LockedFile& file, off_t read_to, const std::string& bytes_before_end) {
    j.file = file.id;
    j.read_to = read_to;
    j.tail = bytes_before_end.size() > TAIL_BYTES ? bytes_before_end.substr(bytes_before_end.size() - TAIL_BYTES)
                                                  : bytes_before_end;
}

// Under the journal's mutex: opens and locks the file and brings memory up to what it holds now,
// also what another process appended or rewrote. The file stays locked while the result lives.
Result<LockedFile> lock_and_read(Journal& j, const std::filesystem::path& path, bool create) {
    if (j.lost_track) return fail(*j.damage);
    start_run_clock(j, path);
    const bool known = j.file.has_value();
    // A file this process has read is never made anew behind its back.
    auto file = lock_file(path, create && !known);
    if (!file) return fail(file.error());
    if (!file->fd.is_open()) {
        if (known) return fail(lose_track(j, "plik zniknal w trakcie pracy programu"));
        // No file yet: the next step makes one.
        j.loaded = true;
        return file;
    }
    if (known && *j.file == file->id) {
        if (file->size < j.read_to) return fail(lose_track(j, "plik zostal skrocony w trakcie pracy programu"));
        const off_t tail_from = j.read_to - static_cast<off_t>(j.tail.size());
        auto bytes = read_range(file->fd.get(), tail_from, file->size);
        if (!bytes) return fail(bytes.error());
        if (bytes->compare(0, j.tail.size(), j.tail) != 0)
            return fail(lose_track(j, "plik zostal nadpisany w trakcie pracy programu"));
        if (static_cast<std::size_t>(file->size - j.read_to) > JOURNAL_FILE_LIMIT) {
            j.too_large = true;
            j.damage = damage_text("plik jest wiekszy niz 64 MiB");
            return fail(*j.damage);
        }
        ReadBytes read = read_bytes(std::string_view(*bytes).substr(j.tail.size()), 1);
        if (read.damage) {
            j.damage = damage_text(*read.damage);
            return fail(*j.damage);
        }
        j.damage.reset();
        fill_unknown_times(read.lines, run_now(j));
        for (const auto& l : read.lines) {
            if (l.compacted) continue;
            catch_up_run_clock(j, *l.line.run_time);
            apply(j, l.line);
        }
        note_read(j, *file, j.read_to + static_cast<off_t>(read.whole_end),
                  bytes->substr(0, j.tail.size() + read.whole_end));
        return file;
    }
    if (static_cast<std::size_t>(file->size) > JOURNAL_FILE_LIMIT) {
        j.too_large = true;
        j.damage = damage_text("plik jest wiekszy niz 64 MiB");
        return fail(*j.damage);
    }
    auto bytes = read_range(file->fd.get(), 0, file->size);
    if (!bytes) return fail(bytes.error());
    ReadBytes read = read_bytes(*bytes, 1);
    if (known) {
        // Another file at the name: only another copy's rewrite of the file this one read is
        // taken for it.
        const bool rewrite = !read.lines.empty() && read.lines.front().compacted &&
                             read.lines.front().compacted->from == *j.file &&
                             read.lines.front().compacted->size >= static_cast<std::uint64_t>(j.read_to);
        if (!rewrite) return fail(lose_track(j, "plik zostal podmieniony w trakcie pracy programu"));
    }
    if (read.damage) {
        j.damage = damage_text(*read.damage);
        return fail(*j.damage);
    }
    j.damage.reset();
    j.too_large = false;
    fill_unknown_times(read.lines, run_now(j));
    if (!j.loaded) {
        // Rewritten, the file this descriptor holds has no name any more: the new one is read
        // (again: what it adds is known) and locked instead.
        if (first_load(j, path, *file, read.lines)) {
            j.file.reset();
            return lock_and_read(j, path, create);
        }
    } else {
        // Read from the start, the file tells every job's story again; what only memory holds
        // goes on top of it.
        rebuild(j, read.lines);
    }
    note_read(j, *file, static_cast<off_t>(read.whole_end), bytes->substr(0, read.whole_end));
    return file;
}

// Appends one line to the locked file and syncs it; a line cut off by an earlier crash is cut
// away first, so the new one never runs on from it. A failed write takes back what it wrote.
Status append_locked(Journal& j, const std::filesystem::path& path, LockedFile& file, const std::string& text) {
    if (text.size() > JOURNAL_LINE_LIMIT) return fail("wpis jest dluzszy niz 64 KiB");
    // An end that comes now waits for the line; one that came parks here, before the write.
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
    note_read(j, file, j.read_to + static_cast<off_t>(text.size()), j.tail + text);
    file.size = j.read_to;
    return {};
}

// Writes the steps that only memory holds; they came first, so they go first.
Status write_unwritten(Journal& j, const std::filesystem::path& path, LockedFile& file) {
    while (!j.unwritten.empty()) {
        if (auto written = append_locked(j, path, file, line_text(j.unwritten.front())); !written) return written;
        j.unwritten.erase(j.unwritten.begin());
    }
    return {};
}

Result<std::filesystem::path> journal_path(AppHandle& app) { return config_file(app, FISCAL_JOURNAL_FILE); }

std::optional<JobFate> fate_in(const Journal& j, const std::string& job_id) {
    auto it = j.fates.find(job_id);
    if (it == j.fates.end()) return std::nullopt;
    return it->second;
}

// A step that could not reach the file still counts in memory (a Begun step never does), and
// waits there to be written before anything else.
void hold_in_memory(Journal& j, const JournalLine& line) {
    if (line.step == PrintStep::Begun) return;
    apply(j, line);
    j.unwritten.push_back(line);
}

std::string aside_name(const std::filesystem::path& path, int attempt) {
    const std::time_t now = static_cast<std::time_t>(unix_now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    return path.filename().string() + ".damaged-" + stamp + (attempt > 0 ? "-" + std::to_string(attempt) : "");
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
                if (auto l = read_line(carry); l && !l->compacted) {
                    if (!l->line.run_time) l->line.run_time = run;
                    if (!l->at_known) l->line.at = unix_now();
                    fold(fates[l->line.job_id], l->line);
                }
            }
            carry.clear();
            skipping = false;
            pos = end + 1;
        }
    }
    return {};
}

}  // namespace

bool JobFate::printing_elsewhere() const {
    return unfinished() && begun_by && !(*begun_by == this_process()) && process_alive(*begun_by);
}

bool JobFate::may_print() const {
    if (reported || settled) return false;
    return outcome ? *outcome == PrintStep::Failed : !begun_at;
}

nlohmann::ordered_json JobFate::report_body() const {
    if (!body.is_null()) return body;
    if (outcome == PrintStep::Printed) return job_result_body(JobOutcome(PrintedReceipt{}));
    return job_result_body(JobOutcome(fail(interrupted_print_text(receipt_number))));
}

bool JobFate::in_outbox() const {
    if (!has_report() || settled) return false;
    return outcome == PrintStep::Printed || !first_failure_run;
}

JobAction job_action(const std::optional<JobFate>& fate, bool printing_elsewhere) {
    if (!fate) return JobAction::Print;
    if (fate->settled == PrintStep::GivenUp) return JobAction::Warn;
    if (fate->unfinished()) {
        if (printing_elsewhere) return JobAction::Skip;
        return fate->counter_before ? JobAction::AwaitCounter : JobAction::SettleCutOff;
    }
    if (fate->may_print()) return JobAction::Print;
    if (fate->has_report()) return JobAction::Report;
    return JobAction::Warn;
}

JobAction job_action(const std::optional<JobFate>& fate) {
    return job_action(fate, fate && fate->printing_elsewhere());
}

std::string interrupted_print_text(const std::string& receipt_number) {
    return "Program zakonczyl sie w trakcie drukowania paragonu " + receipt_number +
           ". Sprawdz na drukarce, czy paragon sie wydrukowal; nie drukuje go ponownie.";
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
    JournalLine line{job_id, receipt_number, step, unix_now(), body, std::nullopt, std::nullopt, std::nullopt};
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

Result<JournalChange> journal_change(AppHandle& app, const std::string& job_id, const JournalDecision& decide) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    auto file = path ? lock_and_read(j, *path, true) : Result<LockedFile>(fail(path.error()));
    Status ready = file ? write_unwritten(j, *path, *file) : Status(fail(file.error()));
    if (!ready) {
        // Decided on what memory holds: an outcome is never lost to a file that cannot be used.
        if (auto line = decide(fate_in(j, job_id))) {
            if (!line->run_time) line->run_time = run_now(j);
            hold_in_memory(j, *line);
        }
        return fail(j.damage ? *j.damage : write_failure(ready.error()));
    }
    auto line = decide(fate_in(j, job_id));
    if (!line) return JournalChange{fate_in(j, job_id), false};
    if (!line->run_time) line->run_time = run_now(j);
    const std::string text = line_text(*line);
    if (auto written = append_locked(j, *path, *file, text); !written) {
        // A line too long for the record is that job's own fault: it holds up no other.
        if (text.size() <= JOURNAL_LINE_LIMIT) hold_in_memory(j, *line);
        return fail(write_failure(written.error()));
    }
    apply(j, *line);
    return JournalChange{fate_in(j, job_id), true};
}

Result<PrintClaim> journal_claim_print(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                       const std::optional<std::string>& counter_before,
                                       const std::optional<std::string>& counter_field,
                                       const std::optional<std::string>& printer_id) {
    JournalLine line = journal_line(job_id, receipt_number, PrintStep::Begun);
    line.counter_before = counter_before;
    line.counter_field = counter_field;
    line.printer_id = printer_id;
    line.run_time = 0;  // the length is what matters here; the time is set when it is written
    if (line_text(line).size() + CLAIM_ROOM > JOURNAL_LINE_LIMIT) return PrintClaim::Unrecordable;
    line.run_time.reset();
    // Decided on the record as it is now, under the file's lock: another process's begun line is
    // seen here.
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::optional<JournalLine> {
        if (fate && !fate->may_print()) return std::nullopt;
        return line;
    });
    if (!change) return fail(change.error());
    return change->appended ? PrintClaim::Claimed : PrintClaim::OnRecord;
}

Result<bool> journal_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number, PrintStep step,
                          const nlohmann::ordered_json& body) {
    if (step == PrintStep::Begun) return false;
    auto allowed = [step](const std::optional<JobFate>& fate) {
        switch (step) {
            case PrintStep::Printed:
            case PrintStep::Failed:
            case PrintStep::Uncertain:
                // Only a print begun and not yet ended gets an outcome: never over one written meanwhile.
                return !fate || (fate->unfinished() && !fate->printing_elsewhere());
            case PrintStep::Undelivered:
            case PrintStep::Delivered:
                return fate && fate->has_report() && !fate->settled;
            case PrintStep::GivenUp:
                return !fate || !fate->settled;
            case PrintStep::Begun:
                break;
        }
        return false;
    };
    auto change = journal_change(app, job_id, [&](const std::optional<JobFate>& fate) -> std::optional<JournalLine> {
        if (!allowed(fate)) return std::nullopt;
        return journal_line(job_id, receipt_number, step, body);
    });
    if (!change) return fail(change.error());
    return change->appended;
}

Status journal_append(AppHandle& app, const JournalLine& line) {
    auto change = journal_change(app, line.job_id, [&](const std::optional<JobFate>&) { return std::optional(line); });
    if (!change) return fail(change.error());
    return {};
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
        if (f.cut_off()) out.push_back(f);
    std::stable_sort(out.begin(), out.end(), [](const JobFate& a, const JobFate& b) { return a.begun_at < b.begun_at; });
    return out;
}

std::vector<JobFate> journal_waiting_reports() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    std::vector<JobFate> out;
    for (const auto& [job, f] : j.fates)
        if (f.in_outbox()) out.push_back(f);
    std::stable_sort(out.begin(), out.end(),
                     [](const JobFate& a, const JobFate& b) {
                         return std::tie(a.queued_run, a.queued_seq) < std::tie(b.queued_run, b.queued_seq);
                     });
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
    const std::int64_t age = std::max<std::int64_t>(0, journal_run_time() - run_time);
    return mono_now() - std::chrono::seconds(age);
}

void keep_program_time(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    if (!j.run_started) return;
    const MonoTime now = mono_now();
    if (j.time_saved && now - *j.time_saved < TIME_SAVE_EVERY) return;
    auto path = journal_path(app);
    if (!path) return;
    const auto time_path = time_path_of(*path);
    // Another copy running beside this one may have saved more: the time never goes back.
    const std::int64_t seconds = std::max(run_now(j), read_saved_time(time_path).value_or(0));
    nlohmann::ordered_json text;
    text["seconds"] = seconds;
    if (write_file_whole(time_path, text.dump() + "\n", 0600)) j.time_saved = now;
}

Status start_fresh_journal(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    start_run_clock(j, *path);
    if (!j.damage) {
        // Nothing to set aside: the record goes on as it is.
        auto file = lock_and_read(j, *path, false);
        if (!file) return fail(j.damage ? *j.damage : read_failure(file.error()));
        return {};
    }
    auto file = lock_file(*path, false);
    if (!file) return fail(write_failure(file.error()));
    std::map<std::string, JobFate> fates;
    if (file->fd.is_open()) {
        if (auto read = fold_readable(file->fd.get(), fates, run_now(j)); !read) return fail(read_failure(read.error()));
        // Kept for whoever wants to read it, under a name nothing else uses.
        auto aside = path->parent_path() / aside_name(*path, 0);
        for (int attempt = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++attempt)
            aside = path->parent_path() / aside_name(*path, attempt);
        if (auto kept = copy_file_whole(file->fd.get(), aside, 0600); !kept) return fail(write_failure(kept.error()));
    }
    // What this process knew goes on top of what the file still tells: a job it saw print never
    // prints again because the file lost it.
    std::string text = file_text_of(fates);
    for (const auto& [job, f] : j.fates)
        for (const auto& l : lines_of(f)) text += line_text(l);
    if (auto written = write_file_whole(*path, text, 0600); !written) return fail(write_failure(written.error()));
    j.unwritten.clear();
    j.fates.clear();
    j.file.reset();
    j.read_to = 0;
    j.tail.clear();
    j.loaded = false;
    j.lost_track = false;
    j.too_large = false;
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
    j.unwritten.clear();
    j.damage.reset();
    j.lost_track = false;
    j.too_large = false;
    j.run_started = false;
    j.run_base = 0;
    j.time_saved.reset();
}

}  // namespace orlenta
