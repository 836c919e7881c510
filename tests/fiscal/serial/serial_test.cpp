#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "fiscal/serial/link_open.h"
#include "fiscal/serial/serial.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/printers/printer_sim.h"

using namespace orlenta;
using namespace std::chrono_literals;
using orlenta::test::FakeClock;
using orlenta::test::SimTransport;

namespace {

// A link with a bare descriptor at its other end, which the test writes to and closes.
struct RawPair {
    PrinterLink link;
    int peer = -1;
    ~RawPair() {
        if (peer >= 0) ::close(peer);
    }
    void say(std::string_view bytes) {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // A pseudo-terminal hands bytes over a moment later; wait until the link sees them.
        pollfd p{link.fd(), POLLIN, 0};
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(orlenta::test::scaled(5s));
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(limit.count())), 1);
    }
    void hang_up() {
        ::close(peer);
        peer = -1;
    }
};

std::unique_ptr<RawPair> raw_pair(SimTransport t, Clock* clock) {
    auto pair = std::make_unique<RawPair>();
    if (t == SimTransport::Pty) {
        pair->peer = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_EQ(::grantpt(pair->peer), 0);
        EXPECT_EQ(::unlockpt(pair->peer), 0);
        auto link = open_serial_port(::ptsname(pair->peer), 19200);
        EXPECT_TRUE(link) << link.error().description;
        pair->link = std::move(*link);
    } else {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(server, 1), 0);
        ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
        sockaddr_storage s{};
        std::memcpy(&s, &a, sizeof a);
        auto link = connect_printer_tcp(s, 3s);
        EXPECT_TRUE(link) << link.error();
        pair->link = std::move(*link);
        pair->peer = ::accept(server, nullptr, nullptr);
        ::close(server);
    }
    pair->link.set_clock(clock);
    return pair;
}

class LinkIo : public ::testing::TestWithParam<SimTransport> {
protected:
    void SetUp() override { pair = raw_pair(GetParam(), &clock); }
    FakeClock clock;
    std::unique_ptr<RawPair> pair;
};

}  // namespace

TEST_P(LinkIo, ReadUntilWaitsEightSecondsForTheTerminator) {
    auto silent = read_until(pair->link, 0x03);
    EXPECT_EQ(silent.error(), "Drukarka nie odpowiada.");
    EXPECT_GE(clock.elapsed(), 8s);
    EXPECT_LT(clock.elapsed(), 8s + kLinkReadTimeout + 1ms);

    pair->say("\x02half");
    EXPECT_EQ(*read_until(pair->link, 0x03), "\x02half");

    // Replies that arrive together stay together, bytes after the terminator included.
    pair->say("\x02one\x03\x02two\x03tail");
    EXPECT_EQ(*read_until(pair->link, 0x03), "\x02one\x03\x02two\x03tail");
}

TEST_P(LinkIo, ReadUntilStopsTakingAnEndlessReply) {
    // On the real clock: the stream is fed by another thread as fast as the link takes it.
    pair->link.set_clock(nullptr);
    const bool tcp = GetParam() == SimTransport::Tcp;
    ::fcntl(pair->peer, F_SETFL, O_NONBLOCK);
    std::thread flood([fd = pair->peer, tcp] {
        const std::string chunk(4096, 'x');
        for (int i = 0; i < 40; ++i) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 500) != 1) break;
            if ((tcp ? ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                     : ::write(fd, chunk.data(), chunk.size())) < 0 &&
                errno != EAGAIN)
                break;
        }
    });
    auto r = read_until(pair->link, 0x03);
    flood.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(r->size(), kMaxReplyBytes);
    EXPECT_LT(r->size(), kMaxReplyBytes + 256);
}

TEST_P(LinkIo, ReadExactWithinGivesWhatCameBeforeTheTimeout) {
    pair->say("abc");
    const auto before = clock.elapsed();
    EXPECT_EQ(*read_exact_within(pair->link, 14, 1500ms), "abc");
    EXPECT_GE(clock.elapsed() - before, 1500ms);

    pair->say(std::string(100, 'x'));
    EXPECT_EQ(read_exact_within(pair->link, 70, 1500ms)->size(), 70u);
    EXPECT_EQ(read_exact_within(pair->link, 70, 1500ms)->size(), 30u);
    EXPECT_EQ(read_exact_within(pair->link, 1, 1500ms).error(), "Drukarka nie odpowiada.");
}

TEST_P(LinkIo, PurgeDropsStaleInputAndWritesReachThePeer) {
    pair->say("stale answer");
    purge_input(pair->link);
    pair->say("\x06");
    EXPECT_EQ(*read_exact_within(pair->link, 1, 1500ms), "\x06");

    ASSERT_TRUE(link_write_all(pair->link, "\x02sdev\t#ABCD\x03"));
    char buf[64];
    ssize_t got = 0;
    EXPECT_TRUE(orlenta::test::eventually(
        [&] {
            pollfd p{pair->peer, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                const ssize_t n = ::read(pair->peer, buf + got, sizeof buf - got);
                if (n > 0) got += n;
            }
            return got >= 12;
        },
        5s));
    EXPECT_EQ(std::string(buf, got), "\x02sdev\t#ABCD\x03");
    EXPECT_EQ(pair->link.bytes_written(), 12u);
}

TEST_P(LinkIo, APeerThatHangsUpFailsTheReadAtOnceAndTheWriteWithoutASignal) {
    pair->hang_up();
    auto r = read_until(pair->link, 0x03);
    ASSERT_FALSE(r);
    if (GetParam() == SimTransport::Tcp) {
        EXPECT_EQ(r.error(), "Blad odczytu z drukarki: drukarka zamknela polaczenie");
    }
    EXPECT_TRUE(r.error().starts_with("Blad odczytu z drukarki: ")) << r.error();
    EXPECT_EQ(clock.elapsed(), 0ms);

    // The first send to a closed socket may still be taken; a later one fails, and must not
    // raise SIGPIPE.
    Status w;
    for (int i = 0; i < 5 && w; ++i) w = link_write_all(pair->link, "\x02scnt\t#0000\x03");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("Blad zapisu do drukarki: ")) << w.error();
    purge_input(pair->link);  // must neither fail nor hang
}

TEST_P(LinkIo, APrinterThatStopsTakingBytesIsGivenUpAtTheWritesDeadline) {
    // The printer reads nothing, and more is to go than every buffer on the way holds (a
    // pseudo-terminal's some tens of kilobytes, a loopback socket's tens of megabytes at most).
    const bool tcp = GetParam() == SimTransport::Tcp;
    const std::string bytes(tcp ? 64 << 20 : 256 << 10, 'x');
    auto w = link_write_all(pair->link, bytes);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Blad zapisu do drukarki: drukarka przestala odbierac dane; polaczenie zamkniete");
    // Given up at the deadline, not before, and the link is closed, so nothing further waits on it.
    EXPECT_GE(clock.elapsed(), tcp ? kTcpWriteTimeout : kSerialWriteTimeout);
    EXPECT_LT(pair->link.bytes_written(), bytes.size());
    EXPECT_FALSE(pair->link.is_open());
    EXPECT_EQ(read_until(pair->link, 0x03).error(), "Blad odczytu z drukarki: Bad file descriptor");
    EXPECT_EQ(link_write_all(pair->link, "\x06").error(), "Blad zapisu do drukarki: Bad file descriptor");
}

INSTANTIATE_TEST_SUITE_P(Links, LinkIo, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(orlenta::test::transport_name(info.param)); });

// The system clock, counting the waits for input that ended with none.
struct WatchedSystemClock : Clock {
    std::atomic<int> empty_waits{0};
    MonoTime now() override { return system_clock().now(); }
    WallTime wall_now() override { return system_clock().wall_now(); }
    void sleep(std::chrono::steady_clock::duration d) override { system_clock().sleep(d); }
    std::optional<int> local_hour() override { return system_clock().local_hour(); }
    bool wait_readable(int fd, std::chrono::milliseconds timeout, IoTraffic traffic) override {
        const bool readable = system_clock().wait_readable(fd, timeout, traffic);
        if (!readable) ++empty_waits;
        return readable;
    }
};

TEST(LinkIo, TheSystemClockWaitsForALateByte) {
    WatchedSystemClock clock;
    auto pair = raw_pair(SimTransport::Tcp, &clock);
    std::thread late([&] {
        // Later than one wait of the link: the read must go on waiting.
        EXPECT_TRUE(orlenta::test::eventually([&] { return clock.empty_waits >= 1; }, 5s));
        (void)::write(pair->peer, "\x02ok\x03", 4);
    });
    auto r = read_until(pair->link, 0x03);
    late.join();
    EXPECT_EQ(*r, "\x02ok\x03");
    EXPECT_GE(clock.empty_waits, 1);
}

TEST(LinkOpen, ClassifiesWhyAPortCannotBeOpened) {
    using K = SerialOpenError::Kind;
    auto missing = open_serial_port("/dev/ttyORLENTA-none", 9600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::NotFound);

    // Receipts must never be written into a file or a device that is no terminal.
    const auto file = std::filesystem::temp_directory_path() / ("orlenta-not-a-port-" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    for (const std::string& path : {file.string(), std::string("/dev/null")}) {
        auto r = open_serial_port(path, 9600);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, K::Other);
        EXPECT_EQ(r.error().description, "Inappropriate ioctl for device");
    }
    std::filesystem::remove(file);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    auto odd = open_serial_port(::ptsname(master), 12345);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().description, "unsupported baud rate 12345");
    auto ok = open_serial_port(::ptsname(master), 115200);
    ASSERT_TRUE(ok);
    termios tio{};
    ASSERT_EQ(::tcgetattr(ok->fd(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    ::close(master);
}

TEST(LinkOpen, TheSystemsErrorsOfAnOpenTellWhatStoodInTheWay) {
    using K = SerialOpenError::Kind;
    const std::pair<int, K> cases[] = {
        {ENOENT, K::NotFound},        {ENODEV, K::NotFound}, {ENXIO, K::NotFound}, {ENOTDIR, K::NotFound},
        {EACCES, K::PermissionDenied}, {EPERM, K::PermissionDenied},
        {EBUSY, K::Busy},             {EIO, K::Other},       {EINVAL, K::Other},   {EMFILE, K::Other},
    };
    for (const auto& [error_number, kind] : cases)
        EXPECT_EQ(serial_open_failure_kind(error_number), kind) << std::strerror(error_number);
}

TEST(LinkOpen, TcpConnectReportsTheSystemsError) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);  // bound once, now nobody listens there
    sockaddr_storage st{};
    std::memcpy(&st, &a, sizeof a);
    auto r = connect_printer_tcp(st, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Connection refused");
}

TEST(DriverTrace, JoinsLinesWithoutATrailingLineFeed) {
    EXPECT_EQ(driver_trace({}), "");
    EXPECT_EQ(driver_trace({"> a", "< b"}), "> a\n< b");
}
