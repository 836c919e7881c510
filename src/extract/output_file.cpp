#include "extract/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace orlenta
