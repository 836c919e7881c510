/*
 * Renders raw protocol bytes as one trace line, testing each byte against the caller's marks
 * before the printable range.
 */
#include "fiscal/drivers/trace_text.h"

namespace orlenta {

std::string frame_trace_text(std::string_view bytes,
                             std::initializer_list<std::pair<unsigned char, std::string_view>> marks) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned, so a byte from 0x80 up gives digit indexes 0 to 15, not negative ones.
    for (unsigned char b : bytes) {
        bool marked = false;
        for (const auto& [byte, mark] : marks)
            if (b == byte) {
                out += mark;
                marked = true;
                break;
            }
        if (marked) continue;
        if (b >= 32 && b <= 126) {
            out += static_cast<char>(b);
        } else {
            out += '[';
            // High half first: 0x1B without a mark becomes "[1B]".
            out += digits[b >> 4];
            out += digits[b & 0xF];
            out += ']';
        }
    }
    return out;
}

}  // namespace orlenta
