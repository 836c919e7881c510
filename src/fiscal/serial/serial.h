#pragma once
// The open connection to a fiscal printer and its input and output: timed reads up to a
// terminator or a count, discarding stale input, writing. Every failure is a Polish text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace orlenta {

using Bytes = std::string;
using LinkTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// A failed read or write of the platform: its kind decides whether a timed read tries again.
struct IoError {
    enum class Kind { WouldBlock, TimedOut, Interrupted, Other };
    Kind kind = Kind::Other;
    std::string text;

    bool transient() const { return kind != Kind::Other; }
};

class PrinterLink {
public:
    enum class Kind { Serial, Tcp };

    PrinterLink() = default;
    // Takes ownership of an open, non-blocking descriptor. The clock is the one it reads by and
    // waits for input on; tests put one there that lets a silent printer's seconds go by at once.
    PrinterLink(Kind kind, int fd, Clock* clock = nullptr);
    PrinterLink(PrinterLink&& other) noexcept = default;
    PrinterLink& operator=(PrinterLink&& other) noexcept;
    ~PrinterLink();

    Kind kind() const { return kind_; }
    int fd() const { return fd_.get(); }
    bool is_open() const { return fd_.is_open(); }
    // Whether the link met a failure that is no mere wait (the printer hung up, a write failed) or
    // was closed: the printer can be reached again only through a new link.
    bool broken() const { return broken_ || !is_open(); }
    void mark_broken() { broken_ = true; }
    Clock& clock() const { return clock_ ? *clock_ : system_clock(); }
    void set_clock(Clock* clock) { clock_ = clock; }

    // Bytes that went out and came in over this link, discarded input included; a peer that
    // knows them can tell whether anything is still on its way.
    std::uint64_t bytes_written() const { return written_; }
    std::uint64_t bytes_read() const { return read_; }
    void count_written(std::size_t n) { written_ += n; }
    void count_read(std::size_t n) { read_ += n; }

    // Closes the descriptor, a serial port's exclusive hold released first; later reads and
    // writes fail.
    void close();

private:
    Kind kind_ = Kind::Serial;
    UniqueFd fd_;
    Clock* clock_ = nullptr;
    std::uint64_t written_ = 0;
    std::uint64_t read_ = 0;
    bool broken_ = false;
};

// How long a single read of either link kind waits.
inline constexpr milliseconds kLinkReadTimeout{300};
// How long a whole write may take: on a serial port kSerialWriteTimeout beyond twice the bytes'
// time on the line at its speed, over TCP kTcpWriteTimeout (the socket's send timeout).
inline constexpr milliseconds kSerialWriteTimeout{300};
inline constexpr milliseconds kTcpWriteTimeout{5000};
// How long read_until waits for a whole reply, and how much of one it keeps: replies are short,
// and a device that streams without end must not fill the memory in those eight seconds.
inline constexpr int kReadUntilSeconds = 8;
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// One read of at most `size` bytes, waiting at most the link's read timeout.
std::expected<std::size_t, IoError> link_read(PrinterLink& link, char* buffer, std::size_t size);

// Reads until the terminator byte has arrived, for up to 8 s; a reply without its terminator
// comes back as it stands once the time is up or kMaxReplyBytes have come.
Result<Bytes> read_until(PrinterLink& link, char terminator);
// The same, with the 8 s counted from `start` (on the link's clock) rather than from now: a wait
// that goes on past a reply meant for something else keeps its first deadline.
Result<Bytes> read_until(PrinterLink& link, char terminator, LinkTime start);

// Reads up to `count` bytes within `timeout`; fewer come back when the time runs out first.
Result<Bytes> read_exact_within(PrinterLink& link, std::size_t count, milliseconds timeout);

// Drops input that has arrived but was not read; a failure changes nothing.
void purge_input(PrinterLink& link);

// Writes every byte, and on a serial port waits until they have left it, within the write time
// limit above. A printer that takes them no longer in that time is given up: the link is closed.
Status link_write_all(PrinterLink& link, std::string_view bytes);

void close_link(PrinterLink& link);

// The trace lines of a driver as one text, one line each.
std::string driver_trace(const std::vector<std::string>& trace);

}  // namespace orlenta
