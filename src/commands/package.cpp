#include "commands/package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace orlenta {

static std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

OutputFile::OutputFile(int fd) : fd_(fd), buffer_(new char[BUFFER_SIZE]) { setp(buffer_.get(), buffer_.get() + BUFFER_SIZE); }

OutputFile::~OutputFile() { close(); }

bool OutputFile::drain() {
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!error_) error_ = os_error(errno);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    setp(buffer_.get(), buffer_.get() + BUFFER_SIZE);
    return true;
}

OutputFile::int_type OutputFile::overflow(int_type ch) {
    if (fd_ < 0 || error_ || !drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int OutputFile::sync() { return fd_ >= 0 && !error_ && drain() ? 0 : -1; }

std::streamsize OutputFile::xsputn(const char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        if (pptr() == epptr() && traits_type::eq_int_type(overflow(traits_type::eof()), traits_type::eof())) break;
        const std::streamsize room = epptr() - pptr();
        const std::streamsize take = std::min(room, n - done);
        std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
        pbump(static_cast<int>(take));
        done += take;
    }
    return done;
}

Status OutputFile::write(std::string_view bytes) {
    if (xsputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) != static_cast<std::streamsize>(bytes.size()))
        return fail(error_.value_or("write failed"));
    return {};
}

Status OutputFile::flush() {
    if (fd_ < 0) return fail("the file is closed");
    if (error_ || !drain()) return fail(*error_);
    return {};
}

void OutputFile::close() {
    if (fd_ < 0) return;
    if (!error_) drain();
    ::close(fd_);
    fd_ = -1;
}

Result<std::unique_ptr<OutputFile>> create_output_file(const std::filesystem::path& folder, const std::string& file_name) {
    const std::filesystem::path path = folder / file_name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Nie moge utworzyc " + file_name + ": " + os_error(errno));
    return std::unique_ptr<OutputFile>(new OutputFile(fd));
}

void close_output_file(OutputFile& file) { file.close(); }

void emit_extract_progress(AppHandle& app, std::uint64_t step, std::uint64_t total, std::string_view entity,
                           std::string_view phase, std::optional<std::uint64_t> count) {
    nlohmann::ordered_json payload{{"step", step},
                                   {"total", total},
                                   {"entity", entity},
                                   {"phase", phase},
                                   {"count", count ? nlohmann::ordered_json(*count) : nlohmann::ordered_json(nullptr)}};
    app.emit("extract:progress", payload);
}

std::string utc_timestamp(std::int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    const std::int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
    // Civil date of a day count (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs % 3600 / 60), static_cast<long long>(secs % 60));
    return buf;
}

std::string manifest_text(const Counts& counts, const Marks& marks, const std::string& mode, std::int64_t unix_seconds) {
    nlohmann::ordered_json m;
    m["counts"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : counts) m["counts"][k] = v;
    m["extracted_at"] = utc_timestamp(unix_seconds);
    m["high_water_marks"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : marks) m["high_water_marks"][k] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    m["mode"] = mode;
    m["schema_version"] = "0.1";
    m["source_db_charset"] = "WIN1250";
    m["source_system"] = "tessavo";
    return m.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orlenta
