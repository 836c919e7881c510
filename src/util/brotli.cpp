/*
 * Unpacks a complete brotli stream held in memory, collecting the output in 16 KiB pieces until
 * the decoder stops asking for room.
 */
#include "util/brotli.h"

#include <brotli/decode.h>

namespace orlenta {

Result<std::string> brotli_decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return fail("brotli: out of memory");
    std::string out;
    std::size_t avail_in = data.size();
    const std::uint8_t* next_in = data.data();
    BrotliDecoderResult r;
    do {
        std::uint8_t buf[16384];
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Only the part of the buffer the decoder filled is appended; the input pointer and count
        // move on by themselves between rounds.
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // All input was handed over at the start, so a request for more means the stream is cut short
    // and counts as failure.
    const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS;
    // The error code lives in the decoder state, so it is read before that is destroyed.
    const std::string err = ok ? "" : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
    BrotliDecoderDestroyInstance(st);
    if (!ok) return fail("brotli: " + err);
    return out;
}

}  // namespace orlenta
