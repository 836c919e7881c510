#include "fiscal/worker/print_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "cloud/stored.h"
#include "cloud/token.h"
#include "fiscal/drivers/receipt.h"
#include "util/file_io.h"
#include "util/json_read.h"
#include "util/unique_fd.h"

namespace orlenta {

namespace {

// A line is a few hundred bytes and a job takes three; the file is cut down to the jobs kept at
// every start, so this is far beyond it, yet a planted giant is not read into memory.
constexpr std::size_t JOURNAL_FILE_LIMIT = 64u << 20;
// Above this, the file is rewritten with one line per job at the next start.
constexpr std::size_t JOURNAL_COMPACT_BYTES = 1u << 20;

struct Journal {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, JournalEntry> last;
};

Journal& JOURNAL() {
    // Never destroyed: the job thread may still use it when the process ends.
    static auto* journal = new Journal;
    return *journal;
}

const char* step_name(PrintStep step) {
    switch (step) {
        case PrintStep::Begun: return "begun";
        case PrintStep::Printed: return "printed";
        case PrintStep::Failed: return "failed";
        case PrintStep::Uncertain: return "uncertain";
    }
    return "begun";
}

Result<PrintStep> read_step(const JsonValue& v) {
    auto name = jr::text(v);
    if (!name) return fail(name.error());
    for (auto step : {PrintStep::Begun, PrintStep::Printed, PrintStep::Failed, PrintStep::Uncertain})
        if (*name == step_name(step)) return step;
    return fail(jr::invalid_value(v, "a print step"));
}

std::string line_of(const JournalEntry& e) {
    nlohmann::ordered_json j;
    j["job_id"] = e.job_id;
    j["receipt_number"] = e.receipt_number;
    j["step"] = step_name(e.step);
    j["at"] = e.at_unix;
    if (!e.body.is_null()) j["body"] = e.body;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<JournalEntry> entry_of(std::string_view line) {
    auto value = parse_json(line);
    if (!value) return fail(value.error());
    return jr::record<JournalEntry>(
        *value, "JournalEntry",
        {jr::field("job_id", &JournalEntry::job_id, jr::text),
         jr::field("receipt_number", &JournalEntry::receipt_number, jr::text),
         jr::field("step", &JournalEntry::step, read_step),
         jr::field("at", &JournalEntry::at_unix, read_json_integer),
         jr::field("body", &JournalEntry::body,
                   [](const JsonValue& b) -> Result<nlohmann::ordered_json> { return b.to_json(); }, false)});
}

Result<std::filesystem::path> journal_path(AppHandle& app) {
    auto dir = config_dir(app);
    if (!dir) return fail(dir.error());
    return *dir / FISCAL_JOURNAL_FILE;
}

// The offset just past the last line end before `size`: what is left after a line cut off in
// the middle of its write.
Result<off_t> whole_lines_end(int fd, off_t size) {
    char buffer[4096];
    off_t end = size;
    while (end > 0) {
        const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof buffer));
        const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(end - from), from);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        for (ssize_t i = n; i > 0; --i)
            if (buffer[i - 1] == '\n') return from + i;
        end = from;
    }
    return 0;
}

// Appends one line and syncs it. A line cut off by an earlier crash is cut away first, so the
// new line never runs on from it. A link, a folder or anything but a plain file at the name is
// refused, never followed or waited on.
Status append_line(const std::filesystem::path& path, const std::string& line) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.is_open()) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return fail(os_error_text(errno ? errno : EIO));
        if (last != '\n') {
            auto end = whole_lines_end(fd.get(), st.st_size);
            if (!end) return fail(end.error());
            if (::ftruncate(fd.get(), *end) != 0) return fail(os_error_text(errno));
        }
    }
    if (const int err = write_all_fd(fd.get(), line)) return fail(os_error_text(err));
    if (::fdatasync(fd.get()) != 0) return fail(os_error_text(errno));
    if (st.st_size == 0) {
        // A new file's name is durable only once its folder is synced.
        if (UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.is_open())
            ::fsync(dir.get());
    }
    return {};
}

struct ReadJournal {
    std::map<std::string, JournalEntry> last;
    std::size_t bytes = 0;
};

// The last step of every job on file. A line that cannot be read is passed over: the line that
// a print began always comes before the lines that follow it, so what is lost with a damaged
// line never lets a printed job print again.
Result<ReadJournal> read_journal(const std::filesystem::path& path) {
    ReadJournal out;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return out;
        return fail(os_error_text(errno));
    }
    auto text = read_file_bounded(path, JOURNAL_FILE_LIMIT);
    if (!text) return fail(text.error());
    out.bytes = text->size();
    std::size_t pos = 0;
    while (pos < text->size()) {
        const std::size_t end = text->find('\n', pos);
        // A last line without its end was cut off while it was written.
        if (end == std::string::npos) break;
        if (auto e = entry_of(std::string_view(*text).substr(pos, end - pos))) out.last[e->job_id] = std::move(*e);
        pos = end + 1;
    }
    return out;
}

std::string read_failure(const std::string& cause) {
    return "Nie moge odczytac dziennika paragonow (" + std::string(FISCAL_JOURNAL_FILE) + "): " + cause +
           ". Nowe paragony czekaja, az go naprawisz.";
}

std::string write_failure(const std::string& cause) {
    return "Nie moge zapisac dziennika paragonow (" + std::string(FISCAL_JOURNAL_FILE) + "): " + cause +
           ". Nowe paragony czekaja, az zapis sie uda.";
}

// Loads the journal into memory unless it is loaded; the caller holds the journal's mutex.
// Jobs older than they are kept are dropped, and a file that grew large is rewritten with one
// line per job; a failed rewrite leaves the old file, which reads the same.
Status load_locked(Journal& j, AppHandle& app) {
    if (j.loaded) return {};
    auto path = journal_path(app);
    if (!path) return fail(read_failure(path.error()));
    auto read = read_journal(*path);
    if (!read) return fail(read_failure(read.error()));
    const std::int64_t oldest = unix_now() - JOURNAL_KEEP_SECONDS;
    const auto before = read->last.size();
    std::erase_if(read->last, [&](const auto& kv) { return kv.second.at_unix < oldest; });
    if (read->last.size() != before || read->bytes > JOURNAL_COMPACT_BYTES) {
        std::vector<const JournalEntry*> kept;
        for (const auto& [job, e] : read->last) kept.push_back(&e);
        std::stable_sort(kept.begin(), kept.end(),
                         [](const JournalEntry* a, const JournalEntry* b) { return a->at_unix < b->at_unix; });
        std::string text;
        for (const auto* e : kept) text += line_of(*e);
        (void)write_file_whole(*path, text, 0600);
    }
    j.last = std::move(read->last);
    j.loaded = true;
    return {};
}

}  // namespace

Status journal_print_begun(AppHandle& app, const std::string& job_id, const std::string& receipt_number) {
    return journal_print_step(app, job_id, receipt_number, PrintStep::Begun);
}

Status journal_print_step(AppHandle& app, const std::string& job_id, const std::string& receipt_number,
                          PrintStep step, const nlohmann::ordered_json& body) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    if (auto loaded = load_locked(j, app); !loaded) return loaded;
    auto path = journal_path(app);
    if (!path) return fail(write_failure(path.error()));
    JournalEntry entry{job_id, receipt_number, step, unix_now(), body};
    if (auto written = append_line(*path, line_of(entry)); !written) return fail(write_failure(written.error()));
    j.last[job_id] = std::move(entry);
    return {};
}

std::optional<JournalEntry> journal_entry(const std::string& job_id) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    auto it = j.last.find(job_id);
    if (it == j.last.end()) return std::nullopt;
    return it->second;
}

Status print_journal_ready(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    return load_locked(j, app);
}

Result<std::vector<JournalEntry>> restore_print_journal(AppHandle& app) {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    if (auto loaded = load_locked(j, app); !loaded) return fail(loaded.error());
    std::vector<JournalEntry> cut_off;
    for (const auto& [job, e] : j.last)
        if (e.step == PrintStep::Begun) cut_off.push_back(e);
    std::stable_sort(cut_off.begin(), cut_off.end(),
                     [](const JournalEntry& a, const JournalEntry& b) { return a.at_unix < b.at_unix; });
    return cut_off;
}

void reset_print_journal() {
    auto& j = JOURNAL();
    std::lock_guard lock(j.mu);
    j.loaded = false;
    j.last.clear();
}

}  // namespace orlenta
