/*
 * Collects printer replies out of many short reads, either up to a terminator or up to a byte
 * count. Both loops check the time before each link_read, retry its transient errors and stop at
 * once on others. When time runs out, partial data is returned as success, so callers must check
 * completeness themselves.
 */
#include "fiscal/serial/serial.h"

namespace orlenta {

namespace {

std::string read_failure(const IoError& e) { return "Blad odczytu z drukarki: " + e.text; }

}  // namespace

Result<Bytes> read_until(PrinterLink& link, char terminator) { return read_until(link, terminator, link.clock().now()); }

Result<Bytes> read_until(PrinterLink& link, char terminator, LinkTime start) {
    Clock& clock = link.clock();
    Bytes buffer;
    char chunk[256];
    for (;;) {
        // Whole seconds, rounded down: 7.9 s still counts as 7 and allows one more read.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
        if (elapsed.count() >= kReadUntilSeconds) {
            if (buffer.empty()) return fail("Drukarka nie odpowiada.");
            return buffer;
        }
        auto n = link_read(link, chunk, sizeof chunk);
        if (!n) {
            if (n.error().transient()) continue;
            return fail(read_failure(n.error()));
        }
        if (*n == 0) continue;
        buffer.append(chunk, *n);
        // The search covers the whole buffer, and bytes that came after the terminator in the same
        // chunk stay in the reply.
        if (buffer.find(terminator) != Bytes::npos || buffer.size() >= kMaxReplyBytes) return buffer;
    }
}

Result<Bytes> read_exact_within(PrinterLink& link, std::size_t count, milliseconds timeout) {
    Clock& clock = link.clock();
    const LinkTime start = clock.now();
    Bytes buffer;
    char chunk[64];
    while (buffer.size() < count) {
        if (clock.now() - start >= timeout) {
            if (buffer.empty()) return fail("Drukarka nie odpowiada.");
            return buffer;
        }
        // Never asks for more than is missing, so later bytes stay unread for the next call: a
        // count of 100 asks for at most 64 first.
        const std::size_t want = std::min(sizeof chunk, count - buffer.size());
        auto n = link_read(link, chunk, want);
        if (!n) {
            if (n.error().transient()) continue;
            return fail(read_failure(n.error()));
        }
        buffer.append(chunk, *n);
    }
    return buffer;
}

std::string driver_trace(const std::vector<std::string>& trace) {
    std::string out;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (i) out += '\n';
        out += trace[i];
    }
    return out;
}

}  // namespace orlenta
