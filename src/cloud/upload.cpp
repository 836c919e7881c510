#include "cloud/upload.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/api_client.h"
#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "cloud/token.h"
#include "cloud/upload_records.h"
#include "util/file_io.h"
#include "util/folder_claim.h"
#include "util/handoff.h"
#include "util/json_doc.h"
#include "util/json_text.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/unique_fd.h"

namespace orlenta {

namespace {

constexpr std::size_t MANIFEST_MAX_BYTES = 16u << 20;
constexpr std::size_t STATE_MAX_BYTES = 1u << 20;

// Opens a regular file of the package, never through a link planted at its name.
Result<UniqueFd> open_package_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.is_open()) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Lines of a file through an 8 KiB buffer; a line ends at "\n", and a "\r" before it is dropped.
class LineReader {
public:
    explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

    // True with a line, false at the end; an error for a failed read or a line that is not UTF-8.
    Result<bool> next(std::string& line) {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                if (eof_) {
                    if (line.empty()) return false;
                    break;
                }
                ssize_t r;
                do r = ::read(fd_.get(), buf_, sizeof buf_);
                while (r < 0 && errno == EINTR);
                if (r < 0) return fail(os_error_text(errno));
                if (r == 0) {
                    eof_ = true;
                    continue;
                }
                pos_ = 0;
                len_ = static_cast<std::size_t>(r);
            }
            const char* start = buf_ + pos_;
            const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
            if (line.size() + take > UPLOAD_LINE_MAX_BYTES)
                return fail("linia dluzsza niz " + std::to_string(UPLOAD_LINE_MAX_BYTES) + " bajtow");
            line.append(start, take);
            pos_ += take;
            if (nl) {
                ++pos_;
                break;
            }
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        return true;
    }

private:
    UniqueFd fd_;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

bool is_blank(std::string_view line) { return trim_unicode(line).empty(); }

// One chunk of a file as read, closed by the chunk rule, by the end of the file or by a line
// that could not be read, with the unreadable lines met while filling it.
struct ReadChunk {
    enum class End { Rule, File, Failed };
    End end = End::Rule;
    ChunkRecords records;
    std::vector<std::string> errors;
    std::string failure;  // End::Failed: the reader's text
};

// Reads and checks the next chunks of a file on a thread of its own while the one before is on
// its way to the service, so the service's time and the reading overlap. At most one finished
// chunk waits; the upload takes them in order. Without a thread it reads on the caller's.
class ChunkReader {
public:
    ChunkReader(UniqueFd fd, std::string file) : reader_(std::move(fd)), file_(std::move(file)) {
        try {
            thread_ = JoinedThread("upload-read", [this] { run(); });
        } catch (const std::exception&) {
            // No thread to be had: each chunk is read when it is asked for.
        }
    }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;
    ~ChunkReader() {
        ready_.stop();
        thread_.join();
    }

    ReadChunk next() {
        if (!thread_.joinable()) return read_one();
        // The reader ends with the chunk the end of the file or a failure closed, which the
        // upload takes last: nothing is asked of it after that.
        if (!ready_.take(taken_)) return ReadChunk{ReadChunk::End::File, {}, {}, {}};
        return std::move(taken_.front());
    }

private:
    void run() {
        for (;;) {
            ReadChunk c;
            try {
                c = read_one();
            } catch (const std::exception& e) {
                c = ReadChunk{};
                c.end = ReadChunk::End::Failed;
                c.failure = e.what();
            }
            const bool last = c.end != ReadChunk::End::Rule;
            if (!ready_.put(c)) return;
            if (last) {
                ready_.finish();
                return;
            }
        }
    }

    // Lines up to the end of the next chunk: it closes at CHUNK_MAX_RECORDS records, or once its
    // lines (bad ones too) with a line end each reach CHUNK_MAX_BYTES.
    ReadChunk read_one() {
        ReadChunk c;
        std::uint64_t bytes = 0;
        for (;;) {
            auto more = reader_.next(line_);
            if (!more) {
                c.end = ReadChunk::End::Failed;
                c.failure = more.error();
                return c;
            }
            if (!*more) {
                c.end = ReadChunk::End::File;
                return c;
            }
            if (is_blank(line_)) continue;
            if (auto st = writer_.add(line_, c.records); !st)
                c.errors.push_back(file_ + ": nieczytelna linia (" + st.error() + ")");
            if (c.records.count >= CHUNK_MAX_RECORDS) return c;
            bytes += line_.size() + 1;
            if (bytes >= CHUNK_MAX_BYTES) return c;
        }
    }

    LineReader reader_;
    const std::string file_;
    RecordWriter writer_;
    std::string line_;
    // At most one finished chunk waits.
    Handoff<ReadChunk> ready_{HandoffLimits{.max_items = 1, .wake_items = 1}};
    std::vector<ReadChunk> taken_;
    JoinedThread thread_;  // last: it starts once everything it uses exists
};

// Writes the resume record after each chunk on a thread of its own, while the next chunk is on
// its way, and sends the chunk's progress event once its record is on disk. At most one record
// is being written: handing over the next waits for it, so a crash leaves unrecorded at most the
// chunk just acknowledged and the one in flight, and the next run sends those again under their
// numbers. Without a thread each record is written on the caller's.
class ResumeRecorder {
public:
    struct Progress {
        std::string entity;
        std::uint64_t done, total, step, steps;
    };

    ResumeRecorder(AppHandle& app, std::filesystem::path dir) : app_(app), dir_(std::move(dir)) {
        try {
            thread_ = JoinedThread("upload-record", [this] { run(); });
        } catch (const std::exception&) {
        }
    }
    ResumeRecorder(const ResumeRecorder&) = delete;
    ResumeRecorder& operator=(const ResumeRecorder&) = delete;
    ~ResumeRecorder() {
        finish();
        jobs_.finish();
        thread_.join();
    }

    void record(const UploadState& state, std::optional<Progress> progress) {
        if (!thread_.joinable()) return write(state, progress);
        finish();
        Job job{state, std::move(progress)};
        jobs_.put(job);
    }

    // Returns once every record handed over is on disk and its event sent.
    void finish() { jobs_.wait_idle(); }

private:
    struct Job {
        UploadState state;
        std::optional<Progress> progress;
    };

    void write(const UploadState& state, const std::optional<Progress>& p) {
        save_upload_state(dir_, state);
        if (p) emit_upload_progress(app_, p->entity, p->done, p->total, p->step, p->steps, "chunk");
    }

    void run() {
        std::vector<Job> taken;
        while (jobs_.take(taken)) {
            for (const Job& job : taken) {
                try {
                    write(job.state, job.progress);
                } catch (const std::exception&) {
                    // Neither a record nor an event that cannot be made stops the upload.
                }
            }
        }
    }

    AppHandle& app_;
    const std::filesystem::path dir_;
    // One record at a time: the next is handed over once the one before is on disk.
    Handoff<Job> jobs_{HandoffLimits{.max_items = 1, .wake_items = 1}};
    JoinedThread thread_;  // last: it starts once everything it uses exists
};

bool is_package_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

// The service finds a package again by this id: one that is not random could hand this upload
// another computer's package.
Result<std::string> random_external_id() {
    std::array<unsigned char, 16> bytes{};
    if (auto r = cloud_platform().random_bytes(bytes); !r) return fail("Brak zrodla losowosci: " + r.error());
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// A reply count as a signed 64-bit integer; anything else counts 0.
std::int64_t reply_count(const JsonValue& reply, std::string_view key) {
    const JsonValue* v = reply.is_object() ? reply.find(key) : nullptr;
    if (!v) return 0;
    if (v->kind() == JsonValue::Kind::Int) return v->as_int();
    if (v->kind() == JsonValue::Kind::UInt && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_uint());
    return 0;
}

std::string text_or(const JsonValue& obj, std::string_view key, std::string_view fallback) {
    const JsonValue* v = obj.is_object() ? obj.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string(fallback);
}

std::string manifest_text_field(const nlohmann::json& manifest, const char* key, const char* fallback) {
    if (manifest.is_object()) {
        auto it = manifest.find(key);
        if (it != manifest.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

}  // namespace

UploadState upload_state_from_text(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return {};
    UploadState state;
    bool seen_ext = false, seen_pkg = false, seen_done = false;
    for (const auto& [k, v] : doc->members()) {
        if (k == "external_id") {
            if (seen_ext || !v.is_string()) return {};
            seen_ext = true;
            state.external_id = v.as_string();
        } else if (k == "package_id") {
            if (seen_pkg || !(v.is_string() || v.is_null())) return {};
            seen_pkg = true;
            if (v.is_string()) state.package_id = v.as_string();
        } else if (k == "done") {
            if (seen_done || !v.is_object()) return {};
            seen_done = true;
            for (const auto& [entity, count] : v.members()) {
                std::uint64_t n;
                if (count.kind() == JsonValue::Kind::UInt) n = count.as_uint();
                else if (count.kind() == JsonValue::Kind::Int && count.as_int() >= 0) n = static_cast<std::uint64_t>(count.as_int());
                else return {};
                if (!state.done.emplace(entity, n).second) return {};
            }
        }
    }
    return state;
}

std::string upload_state_to_text(const UploadState& state) {
    nlohmann::ordered_json done = nlohmann::ordered_json::object();
    for (const auto& [k, v] : state.done) done[k] = v;
    nlohmann::ordered_json j;
    j["external_id"] = state.external_id;
    j["package_id"] = state.package_id ? nlohmann::ordered_json(*state.package_id) : nlohmann::ordered_json(nullptr);
    j["done"] = std::move(done);
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UploadState load_upload_state(const std::filesystem::path& dir) {
    auto text = read_file_bounded(dir / "upload.json", STATE_MAX_BYTES);
    if (!text) return {};
    return upload_state_from_text(*text);
}

void save_upload_state(const std::filesystem::path& dir, const UploadState& state) {
    (void)write_file_whole(dir / "upload.json", upload_state_to_text(state), 0644);
}

nlohmann::ordered_json UploadResult::to_json() const {
    auto counts = [](const std::map<std::string, std::uint64_t>& m) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [k, v] : m) j[k] = v;
        return j;
    };
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["packageId"] = packageId;
    j["sent"] = counts(sent);
    j["created"] = counts(created);
    j["updated"] = counts(updated);
    j["skipped"] = counts(skipped);
    j["notSupported"] = notSupported;
    j["errors"] = errors;
    return j;
}

Result<std::uint64_t> count_lines(const std::filesystem::path& path) {
    auto fd = open_package_file(path);
    if (!fd) return fail("Nie moge otworzyc " + path.string() + ": " + fd.error());
    LineReader reader(std::move(*fd));
    std::uint64_t n = 0;
    std::string line;
    for (;;) {
        auto more = reader.next(line);
        if (!more || !*more) break;
        if (!is_blank(line)) ++n;
    }
    return n;
}

std::uint64_t count_present_files(const std::filesystem::path& dir) {
    return static_cast<std::uint64_t>(std::count_if(UPLOAD_FILES.begin(), UPLOAD_FILES.end(), [&](const UploadFile& f) {
        return is_package_file(dir / f.file);
    }));
}

void emit_upload_progress(AppHandle& app, std::string_view entity, std::uint64_t done, std::uint64_t total,
                          std::uint64_t step, std::uint64_t steps, std::string_view phase) {
    nlohmann::ordered_json p;
    p["entity"] = entity;
    p["done"] = done;
    p["total"] = total;
    p["step"] = step;
    p["steps"] = steps;
    p["phase"] = phase;
    app.emit("upload:progress", p);
}

Status upload_chunk(UploadTarget& target, const std::string& entity, std::uint64_t seq, ChunkRecords& records,
                    std::uint64_t start_done, UploadResult& result) {
    // The body as a byte-ordered object {entity, records, seq} would be written, with the
    // records already in their wire form.
    std::string body;
    if (seq >= start_done) {
        body.reserve(records.text.size() + entity.size() + 64);
        body += "{\"entity\":";
        body += nlohmann::json(entity).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        body += ",\"records\":[";
        body += records.text;
        body += "],\"seq\":";
        body += std::to_string(seq);
        body += '}';
    }
    records.clear();
    if (seq < start_done) return {};
    // The id is the service's, but it must stay one segment of the path it names.
    const std::string url = target.base + "/v1/import/packages/" + url_path_segment(target.package_id) + "/chunks";
    auto reply = post_json_text(target.client, url, target.token, body);
    if (!reply) return fail(reply.error());
    auto add = [&](std::map<std::string, std::uint64_t>& m, std::string_view key) {
        m[entity] += static_cast<std::uint64_t>(reply_count(*reply, key));
    };
    add(result.created, "created");
    add(result.updated, "updated");
    add(result.skipped, "skipped");
    if (const JsonValue* errors = reply->is_object() ? reply->find("errors") : nullptr; errors && errors->is_array()) {
        std::size_t taken = 0;
        for (const JsonValue& e : errors->items()) {
            if (taken++ == 20) break;
            result.errors.push_back(entity + " " + cut_text(text_or(e, "sourceId", "?")) + ": " +
                                    cut_text(text_or(e, "reason", "nieznany powod")));
        }
    }
    return {};
}

Result<UploadResult> upload_package(AppHandle& app, const std::string& dir_text) {
    const std::filesystem::path dir(dir_text);
    {
        std::error_code ec;
        if (dir_text.empty() || !std::filesystem::is_directory(dir, ec)) return fail("Nie ma takiego katalogu paczki.");
    }
    FolderClaim claim;
    if (auto st = claim.claim(dir_text, UPLOAD_BUSY); !st) return fail(st.error());

    const Stored stored = load_stored(app);
    if (!stored.connector_id) return fail("Najpierw polacz integrator z lecznica.");

    auto manifest_bytes = read_file_bounded(dir / "manifest.json", MANIFEST_MAX_BYTES);
    if (!manifest_bytes) return fail("W katalogu nie ma manifest.json: najpierw przygotuj paczke.");
    auto manifest_doc = parse_json(*manifest_bytes);
    if (!manifest_doc) return fail("Nieczytelny manifest: " + manifest_doc.error());
    const nlohmann::json manifest = sorted_json(*manifest_doc);

    UploadState state = load_upload_state(dir);
    if (state.external_id.empty()) {
        auto id = random_external_id();
        if (!id) return fail(id.error());
        state.external_id = std::move(*id);
    }

    auto client = api_client();
    if (!client) return fail(client.error());
    const std::string base = api_base_url(stored);
    auto token = access_token(app, stored);
    if (!token) return fail(token.error());

    nlohmann::json create = nlohmann::json::object();
    create["externalId"] = state.external_id;
    create["manifest"] = manifest;
    create["mode"] = manifest_text_field(manifest, "mode", "full");
    create["schemaVersion"] = manifest_text_field(manifest, "schema_version", "0.1");
    create["sourceSystem"] = manifest_text_field(manifest, "source_system", "tessavo");
    auto created = post_json(*client, base + "/v1/import/packages", *token, create);
    if (!created) return fail(created.error());
    const JsonValue* id = created->is_object() ? created->find("id") : nullptr;
    if (!id || !id->is_string()) return fail("Serwer nie odeslal identyfikatora paczki.");
    // Chunks counted as done belong to the package they went to: a new package has none of them.
    if (state.package_id && *state.package_id != id->as_string()) state.done.clear();
    state.package_id = id->as_string();
    save_upload_state(dir, state);

    UploadResult result;
    result.packageId = id->as_string();
    {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = utf8_lossy(it->path().filename().string());
            if (!name.ends_with(".ndjson")) continue;
            if (std::any_of(UPLOAD_FILES.begin(), UPLOAD_FILES.end(), [&](const UploadFile& f) { return f.file == name; }))
                continue;
            result.notSupported.push_back(name);
        }
        std::sort(result.notSupported.begin(), result.notSupported.end());
    }

    UploadTarget target{*client, base, *token, id->as_string()};
    const std::map<std::string, std::uint64_t> start_done = state.done;
    const std::uint64_t steps = count_present_files(dir);
    std::uint64_t step = 0;
    for (const UploadFile& f : UPLOAD_FILES) {
        const std::filesystem::path path = dir / f.file;
        if (!is_package_file(path)) continue;
        const std::string entity(f.entity);
        const std::string file(f.file);
        auto total = count_lines(path);
        if (!total) return fail(total.error());
        ++step;
        emit_upload_progress(app, entity, 0, *total, step, steps, "start");

        const auto sd = start_done.find(entity);
        const std::uint64_t starting = sd == start_done.end() ? 0 : sd->second;
        std::uint64_t seq = 0, records_done = 0;

        auto fd = open_package_file(path);
        if (!fd) return fail("Nie moge otworzyc " + file + ": " + fd.error());
        ChunkReader chunks(std::move(*fd), file);
        // Declared after the reader, so whatever ends the file, the last record is on disk
        // before anything else happens.
        ResumeRecorder recorder(app, dir);
        for (;;) {
            ReadChunk c = chunks.next();
            for (auto& e : c.errors) result.errors.push_back(std::move(e));
            if (c.end == ReadChunk::End::Failed) return fail("Blad odczytu " + file + ": " + c.failure);
            if (c.end == ReadChunk::End::File && c.records.empty()) break;
            const std::uint64_t carried = c.records.count;
            if (auto st = upload_chunk(target, entity, seq, c.records, starting, result); !st) return fail(st.error());
            ++seq;
            state.done[entity] = seq;
            records_done += carried;
            // The chunk the end of the file closed is reported by "done" alone.
            const bool last = c.end == ReadChunk::End::File;
            recorder.record(state, last ? std::nullopt
                                        : std::optional<ResumeRecorder::Progress>({entity, records_done, *total, step, steps}));
            if (last) break;
        }
        recorder.finish();
        result.sent[entity] = records_done;
        emit_upload_progress(app, entity, records_done, *total, step, steps, "done");
    }

    nlohmann::json complete = nlohmann::json::object();
    if (manifest.is_object()) {
        auto marks = manifest.find("high_water_marks");
        if (marks != manifest.end() && marks->is_object() && !marks->empty()) complete["highWater"] = *marks;
    }
    auto completed = post_json(*client, base + "/v1/import/packages/" + url_path_segment(result.packageId) + "/complete",
                               *token, complete);
    if (!completed) return fail(completed.error());

    result.ok = result.errors.empty();
    return result;
}

}  // namespace orlenta
