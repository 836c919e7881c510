/*
 * Fills buffers from the kernel's random source, looping until the whole span is written; the
 * aborting variants build on the one that reports errors.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/file_io.h"

namespace orlenta {

Status random_bytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // One call may deliver fewer bytes than asked, so the next continues at the offset
        // reached.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal interrupted the wait before any byte came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void random_bytes_or_abort(std::span<unsigned char> out) {
    if (auto filled = random_bytes(out); !filled) {
        std::fprintf(stderr, "orlenta: the system's random source cannot be read: %s\n", filled.error().c_str());
        std::abort();
    }
}

std::uint64_t random_u64() {
    std::uint64_t value = 0;
    random_bytes_or_abort({reinterpret_cast<unsigned char*>(&value), sizeof value});
    return value;
}

}  // namespace orlenta
