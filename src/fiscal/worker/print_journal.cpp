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

#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/drivers/receipt.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_results.h"
#include "util/file_io.h"
#include "util/json_read.h"
#include "util/process_end.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace orlenta {

namespace {

// A job takes a few lines of a few hundred bytes, and the file is cut down to the jobs kept at a
// start, so this is far beyond it, yet a planted giant is not read into memory.
constexpr std::size_t JOURNAL_FILE_LIMIT = 64u << 20;
// Above this, the file is rewritten with the lines that make up each job's fate at the next start.
constexpr std::size_t JOURNAL_COMPACT_BYTES = 1u << 20;
// No line is longer: a longer one is not written (its print does not begin), and an unfinished
// line longer than this at the end of the file was no append cut off by a crash.
constexpr std::size_t JOURNAL_LINE_LIMIT = 64u << 10;
// How long a step waits for another process's append or compaction to let go of the file.
constexpr auto LOCK_PATIENCE = std::chrono::seconds(10);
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
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

struct Journal {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, JobFate> fates;
    std::int64_t newest_at = 0;
    // The file as last read: which one, and the end of its last whole line.
    std::optional<FileId> file;
    off_t read_to = 0;
    // Steps that count in memory and failed to reach the file; written before any other.
    std::vector<JournalLine> unwritten;
    std::optional<std::string> damage;
};

Journal& JOURNAL() {
    // Never destroyed: the job thread may still use it when the process ends.
    static auto* journal = new Journal;
    return *journal;
}

std::string line_text(const JournalLine& l) {
    nlohmann::ordered_json j;
    j["job_id"] = l.job_id;
    j["receipt_number"] = l.receipt_number;
    j["step"] = step_name(l.step);
    j["at"] = l.at;
    if (!l.body.is_null()) j["body"] = l.body;
    if (l.counter_before) j["counter_before"] = *l.counter_before;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// A line whose job and step can be read counts, whatever its other fields hold: a printed job
// must not lose its record to a damaged time. `at` is then unknown.
struct ReadLine {
    JournalLine line;
    bool at_known = false;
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
// damage found; every line that could be read is there all the same, for a fresh record.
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
    f.last_at = std::max(f.last_at, l.at);
    switch (l.step) {
        case PrintStep::Begun:
            // A print that begins again (after one refused before it could print) starts its story anew.
            f.begun_at = l.at;
            f.counter_before = l.counter_before;
            f.outcome.reset();
            f.body = nullptr;
            f.first_failure_at.reset();
            f.settled.reset();
            break;
        case PrintStep::Printed:
        case PrintStep::Failed:
        case PrintStep::Uncertain:
            f.outcome = l.step;
            f.outcome_at = l.at;
            f.body = l.body;
            f.first_failure_at.reset();
            f.settled.reset();
            break;
        case PrintStep::Undelivered:
            if (!f.first_failure_at) f.first_failure_at = l.at;
            break;
        case PrintStep::Delivered:
        case PrintStep::GivenUp:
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
    if (f.begun_at) out.push_back({f.job_id, f.receipt_number, PrintStep::Begun, *f.begun_at, nullptr, f.counter_before});
    if (f.outcome) out.push_back({f.job_id, f.receipt_number, *f.outcome, f.outcome_at, f.body, std::nullopt});
    if (f.first_failure_at)
        out.push_back({f.job_id, f.receipt_number, PrintStep::Undelivered, *f.first_failure_at, nullptr, std::nullopt});
    if (f.settled) out.push_back({f.job_id, f.receipt_number, *f.settled, f.settled_at, nullptr, std::nullopt});
    return out;
}

using OutboxLock = Guarded<std::vector<OutboxEntry>>::Lock;
using AbandonedLock = Guarded<std::map<std::string, std::string>>::Lock;

// The outbox and the given-up results are what the record says of this job.
void show_in_views(const JobFate& f) {
    {
        OutboxLock lock(RESULT_OUTBOX());
        if (!lock.broken()) {
            auto& list = lock.state();
            auto it = std::find_if(list.begin(), list.end(), [&](const OutboxEntry& e) { return e.job_id == f.job_id; });
            if (f.in_outbox()) {
                const MonoTime first = f.first_failure_at ? mono_time_of_unix(*f.first_failure_at)
                                       : it != list.end() ? it->first_failure
                                                          : cloud_platform().clock->now();
                OutboxEntry entry{f.job_id, f.receipt_number, first, f.report_body()};
                if (it == list.end()) list.push_back(std::move(entry));
                else *it = std::move(entry);
            } else if (it != list.end()) {
                list.erase(it);
            }
        }
    }
    if (f.settled == PrintStep::GivenUp) {
        AbandonedLock lock(ABANDONED_RESULTS());
        if (!lock.broken()) lock.state()[f.job_id] = f.receipt_number;
    }
}

void apply(Journal& j, const JournalLine& l) {
    j.newest_at = std::max(j.newest_at, l.at);
    JobFate& f = j.fates[l.job_id];
    fold(f, l);
    show_in_views(f);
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
            f.id = {st.st_dev, st.st_ino};
            f.size = now.st_size;
            return f;
        }
        if (std::chrono::steady_clock::now() >= give_up) return fail("plik trzyma inny proces");
    }
}

Result<std::string> read_range(int fd, off_t from, off_t to) {
    if (to - from > static_cast<off_t>(JOURNAL_FILE_LIMIT)) return fail("plik jest wiekszy niz 64 MiB");
    std::string bytes(static_cast<std::size_t>(to - from), '\0');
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

void fill_unknown_times(std::vector<ReadLine>& lines, std::int64_t newest) {
    for (const auto& l : lines)
        if (l.at_known) newest = std::max(newest, l.line.at);
    if (newest == 0) newest = unix_now();
    for (auto& l : lines)
        if (!l.at_known) l.line.at = newest;
}

// The first reading of the file in this process: jobs older than they are kept are dropped, and a
// file that grew large is rewritten with what each job's lines add up to. A failed rewrite leaves
// the old file, which reads the same.
// Answers whether the file was rewritten.
bool first_load(Journal& j, const std::filesystem::path& path, LockedFile& file, std::vector<ReadLine> lines) {
    std::map<std::string, JobFate> fates;
    std::int64_t newest = 0;
    for (const auto& l : lines) {
        newest = std::max(newest, l.line.at);
        fold(fates[l.line.job_id], l.line);
    }
    const std::int64_t oldest = newest - JOURNAL_KEEP_SECONDS;
    const auto before = fates.size();
    std::erase_if(fates, [&](const auto& kv) { return kv.second.last_at < oldest; });
    bool rewritten = false;
    if (fates.size() != before || static_cast<std::size_t>(file.size) > JOURNAL_COMPACT_BYTES) {
        std::vector<const JobFate*> kept;
        for (const auto& [job, f] : fates) kept.push_back(&f);
        std::stable_sort(kept.begin(), kept.end(), [](const JobFate* a, const JobFate* b) { return a->last_at < b->last_at; });
        std::string text;
        for (const auto* f : kept)
            for (const auto& l : lines_of(*f)) text += line_text(l);
        // Still under the old file's lock: another process's next step finds the new file.
        rewritten = static_cast<bool>(write_file_whole(path, text, 0600));
    }
    // Oldest first in the outbox, as they would have come.
    std::vector<const JobFate*> order;
    for (const auto& [job, f] : fates) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const JobFate* a, const JobFate* b) {
        return a->first_failure_at.value_or(a->outcome_at) < b->first_failure_at.value_or(b->outcome_at);
    });
    for (const auto* f : order) show_in_views(*f);
    j.newest_at = std::max(j.newest_at, newest);
    for (auto& [job, f] : fates) j.fates.insert_or_assign(job, std::move(f));
    j.loaded = true;
    return rewritten;
}

// Under the journal's mutex: opens and locks the file and brings memory up to what it holds now,
// also what another process appended or rewrote. The file stays locked while the result lives.
Result<LockedFile> lock_and_read(Journal& j, const std::filesystem::path& path, bool create) {
    auto file = lock_file(path, create);
    if (!file) {
        j.file.reset();
        return fail(file.error());
    }
    if (!file->fd.is_open()) {
        // No file (yet, or any more): memory keeps what it knows, and the next step makes one.
        j.file.reset();
        j.read_to = 0;
        j.loaded = true;
        return file;
    }
    const bool same = j.file && *j.file == file->id && file->size >= j.read_to;
    const off_t from = same ? j.read_to : 0;
    auto bytes = read_range(file->fd.get(), from, file->size);
    if (!bytes) return fail(bytes.error());
    ReadBytes read = read_bytes(*bytes, 1);
    if (read.damage) {
        j.damage = damage_text(*read.damage);
        return fail(*j.damage);
    }
    j.damage.reset();
    fill_unknown_times(read.lines, j.newest_at);
    if (!j.loaded) {
        // Rewritten, the file this descriptor holds has no name any more: the new one is read
        // (again: what it adds is known) and locked instead.
        if (first_load(j, path, *file, std::move(read.lines))) return lock_and_read(j, path, create);
    } else {
        for (const auto& l : read.lines) apply(j, l.line);
    }
    j.file = file->id;
    j.read_to = from + static_cast<off_t>(read.whole_end);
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
    j.read_to += static_cast<off_t>(text.size());
    file.size = j.read_to;
    if (!j.file) j.file = file.id;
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

// One step under the file's lock. A Begun step counts only once it is on file; any other counts
// at once and, when the write fails, waits in memory to be written before anything else.
Status append_step(Journal& j, AppHandle& app, const JournalLine& line) {
    auto path = journal_path(app);
    if (!path) {
        if (line.step != PrintStep::Begun) {
            apply(j, line);
            j.unwritten.push_back(line);
        }
        return fail(write_failure(path.error()));
    }
    auto file = lock_and_read(j, *path, true);
    Status written = file ? write_unwritten(j, *path, *file) : fail(file.error());
    if (written) written = append_locked(j, *path, *file, line_text(line));
    if (!written) {
        if (line.step != PrintStep::Begun) {
            apply(j, line);
            j.unwritten.push_back(line);
        }
        return fail(j.damage ? *j.damage : write_failure(written.error()));
    }
    apply(j, line);
    return {};
}

std::string aside_name(const std::filesystem::path& path, int attempt) {
    const std::time_t now = static_cast<std::time_t>(unix_now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    return path.filename().string() + ".damaged-" + stamp + (attempt > 0 ? "-" + std::to_string(attempt) : "");
}

}  // namespace

MonoTime mono_time_of_unix(std::int64_t unix_seconds) {
    const std::int64_t age = std::max<std::int64_t>(0, unix_now() - unix_seconds);
    return cloud_platform().clock->now() - std::chrono::seconds(age);
}

bool JobFate::may_print() const {
    if (settled == PrintStep::GivenUp) return false;
    return outcome ? *outcome == PrintStep::Failed : !begun_at;
}

nlohmann::ordered_json JobFate::report_body() const {
    if (!body.is_null()) return body;
    if (outcome == PrintStep::Printed) return job_result_body(JobOutcome(PrintedReceipt{}));
    return job_result_body(JobOutcome(fail(interrupted_print_text(receipt_number))));
}

bool JobFate::in_outbox() const {
    if (!has_report() || settled) return false;
    return outcome == PrintStep::Printed || !first_failure_at;
}

std::string interrupted_print_text(const std::string& receipt_number) {
    return "Program zakonczyl sie w trakcie drukowania paragonu " + receipt_number +
           ". Sprawdz na drukarce, czy paragon sie wydrukowal; nie drukuje go ponownie.";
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

Result<PrintClaim> journal_claim_print(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                                       const std::optional<std::string>& counter_before) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    // Read afresh and decided under the file's lock: another process's begun line is seen here.
    auto file = lock_and_read(j, *path, true);
    if (!file) return fail(j.damage ? *j.damage : write_failure(file.error()));
    if (auto written = write_unwritten(j, *path, *file); !written) return fail(write_failure(written.error()));
    if (auto it = j.fates.find(job_id); it != j.fates.end() && !it->second.may_print()) return PrintClaim::OnRecord;
    const JournalLine line{job_id, receipt_number, PrintStep::Begun, unix_now(), nullptr, counter_before};
    if (auto written = append_locked(j, *path, *file, line_text(line)); !written)
        return fail(write_failure(written.error()));
    apply(j, line);
    return PrintClaim::Claimed;
}

Status journal_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number, PrintStep step,
                    const nlohmann::ordered_json& body) {
    return journal_append(app, JournalLine{job_id, receipt_number, step, unix_now(), body, std::nullopt});
}

Status journal_append(AppHandle& app, const JournalLine& line) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return append_step(j, app, line);
}

std::optional<JobFate> journal_fate(const std::string& job_id) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto it = j.fates.find(job_id);
    if (it == j.fates.end()) return std::nullopt;
    return it->second;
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

Status start_fresh_journal(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    auto file = lock_file(*path, false);
    if (!file) return fail(write_failure(file.error()));
    if (file->fd.is_open()) {
        auto bytes = read_range(file->fd.get(), 0, file->size);
        if (!bytes) return fail(read_failure(bytes.error()));
        ReadBytes read = read_bytes(*bytes, 1);
        if (read.damage) {
            // Kept for whoever wants to read it, under a name nothing else uses.
            auto aside = path->parent_path() / aside_name(*path, 0);
            for (int attempt = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++attempt)
                aside = path->parent_path() / aside_name(*path, attempt);
            if (auto kept = copy_file_whole(file->fd.get(), aside, 0600); !kept)
                return fail(write_failure(kept.error()));
            fill_unknown_times(read.lines, j.newest_at);
            std::string text;
            for (const auto& l : read.lines) text += line_text(l.line);
            if (auto written = write_file_whole(*path, text, 0600); !written)
                return fail(write_failure(written.error()));
            j.file.reset();
        }
    }
    j.damage.reset();
    file = lock_and_read(j, *path, false);
    if (!file) return fail(j.damage ? *j.damage : read_failure(file.error()));
    return {};
}

void reset_print_journal() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    j.loaded = false;
    j.fates.clear();
    j.newest_at = 0;
    j.file.reset();
    j.read_to = 0;
    j.unwritten.clear();
    j.damage.reset();
}

}  // namespace orlenta
