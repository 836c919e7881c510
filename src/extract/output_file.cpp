#include "extract/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_io.h"
#include "util/process_end.h"

namespace orlenta {

static std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

OutputFile::OutputFile(int fd, std::filesystem::path folder)
    : fd_(fd), folder_(std::move(folder)), buffer_(new char[BUFFER_SIZE]), capacity_(BUFFER_SIZE) {
    setp(buffer_.get(), buffer_.get() + capacity_);
}

OutputFile::~OutputFile() { close(); }

void OutputFile::failed(int err) {
    if (!error_) error_ = os_error(err);
    // A write that ran out of room may have put part of a line in the file. The step fails, but
    // the lines before stay readable; a file that cannot be cut (a device) keeps what it took.
    while (::ftruncate(fd_.get(), static_cast<off_t>(kept_)) != 0 && errno == EINTR) {
    }
    written_ = kept_;
}

bool OutputFile::drain(bool whole_lines) {
    const std::size_t used = static_cast<std::size_t>(pptr() - pbase());
    std::size_t out = used;
    if (whole_lines) {
        // The unfinished line stays in the buffer.
        out = 0;
        for (std::size_t i = used; i > 0; --i)
            if (buffer_[i - 1] == '\n') {
                out = i;
                break;
            }
    }
    {
        // The process may end at any moment (a logout, "Zakończ"): a write in flight finishes
        // first.
        FileWriteScope scope;
        const char* p = buffer_.get();
        std::size_t left = out;
        while (left > 0) {
            const ssize_t n = ::write(fd_.get(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed(errno);
                return false;
            }
            for (ssize_t i = n; i > 0; --i) {
                if (p[i - 1] == '\n') {
                    kept_ = written_ + static_cast<std::uint64_t>(i);
                    break;
                }
            }
            written_ += static_cast<std::uint64_t>(n);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    const std::size_t rest = used - out;
    if (rest > 0) std::memmove(buffer_.get(), buffer_.get() + out, rest);
    setp(buffer_.get(), buffer_.get() + capacity_);
    pbump(static_cast<int>(rest));
    return true;
}

OutputFile::int_type OutputFile::overflow(int_type ch) {
    if (!fd_.is_open() || error_ || !drain(true)) return traits_type::eof();
    if (pptr() == epptr()) {
        // One line longer than the buffer: the buffer grows to hold it whole.
        const std::size_t used = capacity_;
        std::unique_ptr<char[]> bigger(new char[capacity_ * 2]);
        std::memcpy(bigger.get(), buffer_.get(), used);
        buffer_ = std::move(bigger);
        capacity_ *= 2;
        setp(buffer_.get(), buffer_.get() + capacity_);
        pbump(static_cast<int>(used));
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int OutputFile::sync() { return fd_.is_open() && !error_ && drain(false) ? 0 : -1; }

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
    if (!fd_.is_open()) return fail("the file is closed");
    if (error_ || !drain(false)) return fail(*error_);
    return {};
}

void OutputFile::close() {
    if (!fd_.is_open()) return;
    if (!error_) drain(false);
    fd_.reset();
}

// Opens the path for writing, emptied, without following a symbolic link at its last name: a link
// someone put there is removed and the file made in its place. Gives -1 with errno on failure.
static int open_replacing_link(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != ELOOP) return fd;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = ELOOP;  // a link put back each time it was removed
    return -1;
}

Result<std::unique_ptr<OutputFile>> create_output_file(const std::filesystem::path& folder, const std::string& file_name) {
    const int fd = open_replacing_link(folder / file_name);
    if (fd < 0) return fail("Nie moge utworzyc " + file_name + ": " + os_error(errno));
    return std::unique_ptr<OutputFile>(new OutputFile(fd, folder));
}

Status write_package_file(const std::filesystem::path& folder, const std::string& file_name, std::string_view bytes) {
    const std::filesystem::path path = folder / file_name;
    remove_old_temp_file(path);
    WholeFileStep step = WholeFileStep::Create;
    if (auto written = write_file_whole(path, bytes, 0644, &step); !written) {
        // An earlier run's file would describe files this run has rewritten.
        ::unlink(path.c_str());
        if (step == WholeFileStep::Write) return fail(written.error());
        return fail("Nie moge utworzyc " + file_name + ": " + written.error());
    }
    return {};
}

void remove_old_temp_file(const std::filesystem::path& target) {
    std::filesystem::path temp = target;
    temp += ".tmp";
    ::unlink(temp.c_str());
}

void close_output_file(OutputFile& file) { file.close(); }

}  // namespace orlenta
