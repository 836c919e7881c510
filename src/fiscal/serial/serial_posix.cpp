// Printer links over POSIX descriptors: a tty opened with termios, or a TCP socket. Both are
// kept non-blocking: a read waits through the clock's poll, and a write, the bytes' way out of a
// serial port included (tcdrain has no limit), has a deadline past which the link is closed, so
// no call can hang past its time limit.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

#include "fiscal/serial/link_open.h"
#include "fiscal/serial/serial.h"
#include "fiscal/serial/serial_ports.h"

namespace orlenta {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

IoError io_error(int e) {
    if (e == EAGAIN || e == EWOULDBLOCK) return {IoError::Kind::WouldBlock, errno_text(e)};
    if (e == EINTR) return {IoError::Kind::Interrupted, errno_text(e)};
    if (e == ETIMEDOUT) return {IoError::Kind::TimedOut, errno_text(e)};
    return {IoError::Kind::Other, errno_text(e)};
}

// Reads once without waiting; the count of bytes, or -1 with errno set.
ssize_t read_now(PrinterLink& link, char* buffer, std::size_t size) {
    if (link.kind() == PrinterLink::Kind::Tcp) return ::recv(link.fd(), buffer, size, MSG_DONTWAIT);
    return ::read(link.fd(), buffer, size);
}

struct LineSpeed {
    std::uint32_t baud;
    speed_t speed;
};

constexpr LineSpeed LINE_SPEEDS[] = {
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
};

speed_t speed_for(std::uint32_t baud) {
    for (const auto& s : LINE_SPEEDS)
        if (s.baud == baud) return s.speed;
    return 0;
}

// How long `count` bytes take on the line at the port's output speed, ten bits each (8N1).
milliseconds line_time(int fd, std::size_t count) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return milliseconds{0};
    for (const auto& s : LINE_SPEEDS)
        if (s.speed == ::cfgetospeed(&tio)) return milliseconds((count * 10 * 1000 + s.baud - 1) / s.baud);
    return milliseconds{0};
}

// How often a write that cannot go on looks again.
constexpr milliseconds kWriteRetry{5};

Status write_failure(PrinterLink& link, const std::string& cause) {
    link.mark_broken();
    return fail("Blad zapisu do drukarki: " + cause);
}

// A printer that has stopped taking bytes: what is still queued for it is dropped (a tty's close
// would otherwise wait for it) and the link is closed, so nothing else waits on that printer.
Status give_up_writing(PrinterLink& link) {
    if (link.kind() == PrinterLink::Kind::Serial) ::tcflush(link.fd(), TCOFLUSH);
    link.close();
    return write_failure(link, "drukarka przestala odbierac dane; polaczenie zamkniete");
}

}  // namespace

PrinterLink::PrinterLink(Kind kind, int fd, Clock* clock) : kind_(kind), fd_(fd), clock_(clock) {}

PrinterLink& PrinterLink::operator=(PrinterLink&& other) noexcept {
    if (this != &other) {
        close();
        kind_ = other.kind_;
        fd_ = std::move(other.fd_);
        clock_ = other.clock_;
        written_ = other.written_;
        read_ = other.read_;
        broken_ = other.broken_;
    }
    return *this;
}

PrinterLink::~PrinterLink() { close(); }

void PrinterLink::close() {
    // The exclusive hold outlives the descriptor on a pseudo-terminal (virtual and network serial
    // ports): left on, it would refuse every later open by a user other than root.
    if (fd_.is_open() && kind_ == Kind::Serial) (void)::ioctl(fd_.get(), TIOCNXCL);
    fd_.reset();
}

std::expected<std::size_t, IoError> link_read(PrinterLink& link, char* buffer, std::size_t size) {
    if (!link.is_open()) return std::unexpected(IoError{IoError::Kind::Other, errno_text(EBADF)});
    if (!link.clock().wait_readable(link.fd(), kLinkReadTimeout, {link.bytes_written(), link.bytes_read()}))
        return std::unexpected(IoError{IoError::Kind::TimedOut, errno_text(ETIMEDOUT)});
    const ssize_t n = read_now(link, buffer, size);
    if (n < 0) {
        IoError e = io_error(errno);
        if (!e.transient()) link.mark_broken();
        return std::unexpected(std::move(e));
    }
    // Input was announced but nothing came: the other end hung up. Reporting it at once keeps
    // a closed port from being polled until the deadline.
    if (n == 0 && size > 0) {
        link.mark_broken();
        return std::unexpected(IoError{IoError::Kind::Other, "drukarka zamknela polaczenie"});
    }
    link.count_read(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

void purge_input(PrinterLink& link) {
    if (!link.is_open()) return;
    char chunk[256];
    for (;;) {
        const ssize_t n = read_now(link, chunk, sizeof chunk);
        if (n <= 0) break;
        link.count_read(static_cast<std::size_t>(n));
    }
    if (link.kind() == PrinterLink::Kind::Serial) ::tcflush(link.fd(), TCIFLUSH);
}

Status link_write_all(PrinterLink& link, std::string_view bytes) {
    if (!link.is_open()) return write_failure(link, errno_text(EBADF));
    Clock& clock = link.clock();
    const bool tcp = link.kind() == PrinterLink::Kind::Tcp;
    // A serial port's bytes must also have left it, in the time they take on the line and then
    // some, before the write counts as done.
    const milliseconds limit = tcp ? kTcpWriteTimeout : kSerialWriteTimeout + 2 * line_time(link.fd(), bytes.size());
    const LinkTime deadline = clock.now() + limit;
    std::size_t done = 0;
    for (;;) {
        if (done < bytes.size()) {
            // MSG_NOSIGNAL: a printer that hung up must give a write error, not end the program.
            const ssize_t n = tcp ? ::send(link.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::write(link.fd(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                link.count_written(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return write_failure(link, errno_text(errno));
        } else if (tcp) {
            return {};
        } else {
            int queued = 0;
            if (::ioctl(link.fd(), TIOCOUTQ, &queued) != 0) return write_failure(link, errno_text(errno));
            if (queued <= 0) return {};
        }
        if (clock.now() >= deadline) return give_up_writing(link);
        clock.sleep(kWriteRetry);
    }
}

void close_link(PrinterLink& link) { link.close(); }

SerialOpenError::Kind serial_open_failure_kind(int error_number) {
    using K = SerialOpenError::Kind;
    switch (error_number) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR: return K::NotFound;
        // Serial ports belong to the group dialout; a user outside it is refused.
        case EACCES:
        case EPERM: return K::PermissionDenied;
        // A port opened exclusively (TIOCEXCL) refuses every further open.
        case EBUSY: return K::Busy;
        default: return K::Other;
    }
}

std::expected<PrinterLink, SerialOpenError> open_serial_port(const std::string& name, std::uint32_t baud) {
    using K = SerialOpenError::Kind;
    auto failure = [](K kind, std::string text) { return std::unexpected(SerialOpenError{kind, std::move(text)}); };
    auto open_failure = [&](int e) { return failure(serial_open_failure_kind(e), errno_text(e)); };
    // Only a serial port is opened: the name comes from the page or a settings file, and opening
    // some devices does something by itself (a watchdog starts counting, a tape rewinds), so
    // anything else is refused before it is touched. A link such as /dev/serial/by-id/… is
    // followed.
    struct stat named {};
    if (::stat(name.c_str(), &named) != 0) return open_failure(errno);
    if (!S_ISCHR(named.st_mode) || !is_serial_device(named.st_rdev)) return failure(K::Other, errno_text(ENOTTY));
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_failure(errno);
    PrinterLink link(PrinterLink::Kind::Serial, fd);
    // The name may have been pointed elsewhere between the look and the opening.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != named.st_rdev)
        return failure(K::Other, errno_text(ENOTTY));
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return failure(K::Other, errno_text(errno));
    const speed_t speed = speed_for(baud);
    if (speed == 0) return failure(K::Other, "unsupported baud rate " + std::to_string(baud));
    // A second program (a configurator, another integrator) must not talk to the printer
    // between our frames.
    if (::ioctl(fd, TIOCEXCL) != 0) return failure(K::Other, errno_text(errno));
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0)
        return failure(K::Other, errno_text(errno));
    return link;
}

Result<PrinterLink> connect_printer_tcp(const sockaddr_storage& address, milliseconds connect_timeout) {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text(errno));
    PrinterLink link(PrinterLink::Kind::Tcp, fd);
    const socklen_t len = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), len) != 0) {
        if (errno != EINPROGRESS) return fail(errno_text(errno));
        pollfd p{fd, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, static_cast<int>(connect_timeout.count()));
        while (r < 0 && errno == EINTR);
        if (r == 0) return fail(errno_text(ETIMEDOUT));
        if (r < 0) return fail(errno_text(errno));
        int err = 0;
        socklen_t el = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return fail(errno_text(errno));
        if (err != 0) return fail(errno_text(err));
    }
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(errno_text(errno));
    // The link waits with poll, but the same limits on the socket keep any other use bounded.
    const timeval rcv{0, static_cast<suseconds_t>(kLinkReadTimeout.count() * 1000)};
    const timeval snd{static_cast<time_t>(kTcpWriteTimeout.count() / 1000), 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
        return fail(errno_text(errno));
    return link;
}

}  // namespace orlenta
