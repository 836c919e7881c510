#pragma once
// The one random source of the program: the system's (getrandom). It fails loudly: a caller is
// never handed bytes that only look random.
#include <cstdint>
#include <span>

#include "util/result.h"

namespace orlenta {

// Fills the bytes from the system's random source, waiting at boot until it is seeded. Gives the
// system's error text when it cannot be read; the bytes are then not to be used.
Status random_bytes(std::span<unsigned char> out);

// The same, for callers that have no way to report a failure: a source that cannot be read ends
// the process with the error on standard error.
void random_bytes_or_abort(std::span<unsigned char> out);
std::uint64_t random_u64();

}  // namespace orlenta
