/*
 * Runs a simulated printer on its own thread, behind a pseudo-terminal or a loopback TCP listener.
 * The loop in run reads bytes, has the derived class cut them into requests, and passes these to
 * handle, which picks a planned fault or the normal answer; replies leave at once through pass_on
 * and send, or wait in late_ until they are due. Receipt state, faults and late answers are
 * guarded by mutex_, which the test's thread takes as well. Byte counters for what was received,
 * handled and sent let settled tell whether a link has nothing more to expect.
 */
#include "support/printers/printer_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "fiscal/serial/link_open.h"
#include "support/eventually.h"

namespace orlenta::test {

PrinterSim::PrinterSim(SimTransport transport, FakeClock* clock, SimTcpAddress at)
    : transport_(transport), clock_(clock), at_(std::move(at)) {}

PrinterSim::~PrinterSim() { stop(); }

// Used at the start and again by come_back after a hang-up, each time giving a new terminal and
// storing its path in pty_path_.
void PrinterSim::open_pty() {
    conn_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (conn_fd_ < 0 || ::grantpt(conn_fd_) != 0 || ::unlockpt(conn_fd_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    pty_path_ = ::ptsname(conn_fd_);
    // Holding the slave open keeps the master readable before the driver opens the port and
    // after it closes it; raw from the start, so nothing is echoed back.
    pty_slave_fd_ = ::open(pty_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(pty_slave_fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(pty_slave_fd_, TCSANOW, &tio);
    ::fcntl(conn_fd_, F_SETFL, O_NONBLOCK);
}

void PrinterSim::start() {
    if (transport_ == SimTransport::Pty) {
        open_pty();
    } else {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(at_.port);
        // Simulators stay on loopback: no test talks to anything outside this computer.
        if (::inet_pton(AF_INET, at_.host.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
            throw std::runtime_error("not a loopback address: " + at_.host);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // When at_.port is 0 the kernel picks the port at bind; getsockname writes the real one
        // back into a, and address_ keeps it for tcp_port and open_link.
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no port " + std::to_string(at_.port) + " on " + at_.host + ": " +
                                     std::strerror(errno));
        std::memcpy(&address_, &a, sizeof a);
    }
    // Started last, so the thread finds its descriptors in place.
    thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptors are closed, or it could poll a number already reused
// for something else. A second call does nothing more, which lets a derived destructor stop the
// thread while its overrides still exist and the base destructor call this again.
void PrinterSim::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&conn_fd_, &listen_fd_, &pty_slave_fd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

std::uint16_t PrinterSim::tcp_port() const {
    sockaddr_in a{};
    std::memcpy(&a, &address_, sizeof a);
    return ntohs(a.sin_port);
}

PrinterLink PrinterSim::open_link() {
    PrinterLink link;
    if (transport_ == SimTransport::Pty) {
        auto opened = open_serial_port(pty_path_, 9600);
        if (!opened) throw std::runtime_error("cannot open " + pty_path_ + ": " + opened.error().description);
        link = std::move(*opened);
    } else {
        auto opened = connect_printer_tcp(address_, std::chrono::seconds(3));
        if (!opened) throw std::runtime_error("cannot connect: " + opened.error());
        link = std::move(*opened);
    }
    link.set_clock(clock_);
    // A link counts its traffic from its opening; what earlier links carried is not its own. An
    // earlier link's last request may have been answered before `handled_` moved over it: what
    // was received counts, or that request would later count as this link's, and the link would
    // look settled one request early.
    {
        std::lock_guard lock(mutex_);
        base_handled_ = received_.load();
        base_sent_ = sent_.load();
    }
    if (clock_) clock_->set_peer(this);
    return link;
}

void PrinterSim::add_fault(SimFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void PrinterSim::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Brings due times forward without sending anything; the thread sends on its next pass. Answers
// already due keep their time.
void PrinterSim::answer_late_now() {
    std::lock_guard lock(mutex_);
    const LinkTime t = now();
    for (auto& l : late_) l.due = std::min(l.due, t);
}

void PrinterSim::keep_log() {
    std::lock_guard lock(mutex_);
    keep_log_ = true;
}

std::vector<SimLogEntry> PrinterSim::log_from(std::size_t from) {
    std::lock_guard lock(mutex_);
    if (from >= log_.size()) return {};
    return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
}

void PrinterSim::come_back_after_hang_up(std::function<void(const std::string&)> moved) {
    std::lock_guard lock(mutex_);
    moved_ = std::move(moved);
}

// handle holds the same mutex for a whole request, so the change falls between two requests and no
// answer sees half of it.
void PrinterSim::adjust(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
}

// Exclusive mode belongs to the terminal and not to the descriptor that set it, so it can be
// lifted through the simulator's own end.
void PrinterSim::release_exclusive_hold() {
    std::lock_guard lock(mutex_);
    if (pty_slave_fd_ >= 0) (void)::ioctl(pty_slave_fd_, TIOCNXCL);
}

// With no connection yet, the bytes wait in unasked_, and run sends them right after accepting
// one, before it reads a request.
void PrinterSim::send_unasked(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (conn_fd_ < 0) {
        unasked_ += bytes;
        return;
    }
    send(bytes);
    if (transport_ != SimTransport::Pty) return;
    // The terminal hands written bytes on to its other side a moment later; the port opened
    // after this call must find them there.
    pollfd p{pty_slave_fd_, POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(std::chrono::seconds(5)));
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) throw std::runtime_error("unasked bytes did not reach the port");
}

LinkTime PrinterSim::now() const { return clock_ ? clock_->now() : std::chrono::steady_clock::now(); }

// True when all the link wrote has been handled and all that was sent has been read. With bases of
// 40 and 80 and totals of 52 and 90, that takes a link that wrote 12 bytes and read 10. After a
// hang-up the counts may never meet, so closed_ settles it at once.
bool PrinterSim::settled(std::uint64_t link_written, std::uint64_t link_read) {
    if (closed_) return true;
    {
        // A simulator that holds its lock is answering: a long answer may wait for the link to
        // read before it is all written.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const LinkTime t = now();
        for (const auto& l : late_)
            if (l.due <= t) return false;
    }
    // `handled_` moves last, after the answers to what it covers were counted in `sent_`.
    const std::uint64_t handled = handled_.load();
    return handled - base_handled_ == link_written && sent_.load() - base_sent_ == link_read;
}

// Called with mutex_ held. The descriptor does not block, so a write may take part of the bytes or
// none; the loop then waits up to 10 ms for room and goes on from done. On other errors the rest
// is dropped.
void PrinterSim::send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && conn_fd_ >= 0) {
        const ssize_t n = ::write(conn_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                pollfd p{conn_fd_, POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
    }
}

void PrinterSim::hang_up() {
    // Marked first: the driver may see the hang-up and finish before this thread runs again.
    closed_ = true;
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    previous_.clear();
}

// Holds the lock from choosing the fault to writing the log, so the state, the reply and the log
// entry belong together.
void PrinterSim::handle(const SimRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string previous = std::exchange(previous_, request.command);
    std::optional<SimFault> fault;
    // The first fault that fits wins. skip counts down on requests that match both command and
    // after, and the search then goes on to later faults. With skip 2 and times 1, two matching
    // requests pass, the third gets the fault, and the entry is erased.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->command.empty() && it->command != request.command) continue;
        if (!it->after.empty() && it->after != previous) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // Copied, because the entry may be erased on the next line while the fault is still needed
        // below.
        fault = *it;
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        break;
    }
    SimLogEntry entry{std::chrono::steady_clock::now(), request.command, request.raw, fault, {}, {}};
    if (!fault) {
        entry.reply = answer(request);
        entry.wait = pass_on(entry.reply);
    } else {
        // Refuse, Silent, Close and Raw do not call answer, so the printer does none of the work
        // asked for. Late, Lost and Stale do call it: the command takes effect even when its reply
        // is delayed or dropped.
        switch (fault->action) {
            case SimFault::Action::Refuse:
                entry.reply = refusal(request, fault->code);
                entry.wait = pass_on(entry.reply);
                break;
            case SimFault::Action::Silent: break;
            case SimFault::Action::Late: {
                const LinkTime t = now();
                // The reply is built now, from the state at arrival, and held. With in_order it
                // cannot be due before the one ahead of it: a 200 ms delay behind an answer due in
                // 500 ms becomes 500 ms.
                LinkTime due = t + fault->delay;
                if (in_order && !late_.empty()) due = std::max(due, late_.back().due);
                entry.reply = answer(request);
                late_.push_back({due, entry.reply});
                if (!entry.reply.empty()) entry.wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - t);
                break;
            }
            case SimFault::Action::Close: hang_up(); break;
            case SimFault::Action::Raw:
                entry.reply = fault->raw;
                entry.wait = pass_on(entry.reply);
                break;
            case SimFault::Action::Lost: entry.reply = answer(request); break;
            case SimFault::Action::Ahead:
                entry.reply = answer_ahead(request);
                entry.wait = pass_on(entry.reply);
                break;
            case SimFault::Action::Stale:
                entry.reply = fault->raw + answer(request);
                entry.wait = pass_on(entry.reply);
                break;
        }
    }
    if (keep_log_) log_.push_back(std::move(entry));
}

// Returns the wait for the log: nothing when there is no reply, 0 when it was sent at once,
// otherwise the time until it is due.
std::optional<std::chrono::milliseconds> PrinterSim::pass_on(std::string bytes) {
    if (bytes.empty()) return std::nullopt;
    // Behind an answer held back, in order: it leaves once those before it have left.
    if (in_order && !late_.empty()) {
        const LinkTime due = late_.back().due;
        late_.push_back({due, std::move(bytes)});
        // The answer ahead may be overdue but not yet sent by the thread, which would make the
        // difference negative.
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(due - now()));
    }
    send(bytes);
    return std::chrono::milliseconds(0);
}

// Does nothing unless come_back_after_hang_up gave a callback; closed_ then stays set and the loop
// stops serving.
void PrinterSim::come_back(std::string& buffer) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (!moved_) return;
        // What the old link still carried, and what was owed to it, went with it.
        if (pty_slave_fd_ >= 0) ::close(pty_slave_fd_);
        pty_slave_fd_ = -1;
        late_.clear();
        open_pty();
        closed_ = false;
        path = pty_path_;
    }
    // Half a frame from the old terminal must not be joined to the first bytes of the new one.
    buffer.clear();
    // Called after the lock is released, so the callback may use methods that take it, such as
    // open_link. It runs on the simulator's thread, so it must not call stop, which would have the
    // thread join itself.
    moved_(path);
}

void PrinterSim::run() {
    std::string buffer;
    while (!stop_) {
        // One connection is served at a time; the listener is polled when there is none. After a
        // hang-up the descriptor is -1, which poll ignores, so the pass merely waits its
        // millisecond.
        const int fd = conn_fd_ >= 0 ? conn_fd_ : (closed_ ? -1 : listen_fd_);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1);
        if (fd >= 0 && fd == listen_fd_ && (p.revents & POLLIN)) {
            std::lock_guard lock(mutex_);
            conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn_fd_ >= 0 && !unasked_.empty()) {
                send(unasked_);
                unasked_.clear();
            }
        } else if (fd >= 0 && fd == conn_fd_ && p.revents) {
            char chunk[512];
            const ssize_t n = ::read(conn_fd_, chunk, sizeof chunk);
            if (n > 0) {
                const auto busy_from = std::chrono::steady_clock::now();
                // Counted before the requests are handled, while handled_ catches up after the
                // last of them. In between the two differ, so settled does not report an idle
                // printer.
                received_ += static_cast<std::uint64_t>(n);
                buffer.append(chunk, static_cast<std::size_t>(n));
                std::vector<SimRequest> requests;
                {
                    std::lock_guard lock(mutex_);
                    requests = take_requests(buffer);
                }
                // When a fault hangs up, requests from the same read that follow it are dropped
                // with their connection.
                for (const auto& r : requests)
                    if (!closed_) handle(r);
                handled_ = received_.load();
                if (closed_ && transport_ == SimTransport::Pty) come_back(buffer);
                busy_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - busy_from).count();
            } else if (transport_ == SimTransport::Tcp && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
                // The driver went away; a TCP printer waits for the next connection.
                std::lock_guard lock(mutex_);
                ::close(conn_fd_);
                // closed_ stays unset here, unlike in hang_up, so the next pass goes back to the
                // listener. The buffer is emptied to keep a cut-off frame out of the next
                // connection.
                conn_fd_ = -1;
                previous_.clear();
                buffer.clear();
            }
        }
        // Runs on every pass, with or without input, so an answer leaves within about a
        // millisecond of its due time when the thread is idle. With in_order the first answer not
        // yet due stops the loop, so none overtakes it; otherwise whichever are due go out.
        std::lock_guard lock(mutex_);
        const LinkTime t = now();
        for (auto it = late_.begin(); it != late_.end();) {
            if (it->due <= t) {
                send(it->bytes);
                it = late_.erase(it);
            } else if (in_order) {
                break;
            } else {
                ++it;
            }
        }
    }
}

}  // namespace orlenta::test
