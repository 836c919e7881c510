/*
 * Checks, repairs, trims and cuts byte strings that should be UTF-8, walking them sequence by
 * sequence from the lead byte. Repair and validation accept the same sequences by different means:
 * one narrows the range of the second byte, the other tests the decoded number. Trimming gives a
 * view into the caller's bytes, which must outlive it, while the cutting and replacing functions
 * return new strings.
 */
#include "util/text.h"

#include <cstdint>
#include <cstring>

namespace orlenta {

std::string utf8_lossy(std::string_view s) {
    // A broken sequence is replaced as its maximal valid prefix: one U+FFFD for the lead byte and
    // the continuation bytes that could still have belonged to it.
    std::string out;
    // Only a first guess: a broken byte grows to the three bytes of U+FFFD, so the result can be
    // longer than the input.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Stays 0 for bytes that cannot lead a sequence: stray continuations, C0 and C1 (overlong)
        // and F5 upwards.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would
            // be a surrogate. F0 and F4 are narrowed below for overlong forms and for values
            // beyond U+10FFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        std::size_t k = 1;
        while (len && k < len && i + k < s.size()) {
            const unsigned char b = s[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
            ++k;
        }
        if (len && k == len) out.append(s.substr(i, len));
        else out += "\xEF\xBF\xBD";
        // The byte that broke the sequence is not skipped. For E2 82 41, k stops at 2, one U+FFFD
        // is written and 41 is read next as "A".
        i += k;
    }
    return out;
}

std::string cut_text(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < s.size(); ++chars) {
        // Tested only while bytes remain, so a text of exactly max_chars characters leaves the
        // loop and is returned without the ellipsis.
        if (chars == max_chars) return std::string(s.substr(0, i)) + "\xE2\x80\xA6";  // "…"
        const unsigned char c = s[i];
        const std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::size_t k = 1;
        while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
        i += k;
    }
    return std::string(s);
}

static bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point starting at s[i]; gives its length, 0 when the bytes are not UTF-8.
static std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // Each continuation byte adds six bits: C2 A0 gives 0x02, then 0x80 | 0x20 = 0xA0, the
    // no-break space.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::uint32_t cp;
        const std::size_t len = decode_at(s, b, cp);
        if (len == 0 || !is_white_space(cp)) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last code point.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp;
        const std::size_t len = decode_at(s, start, cp);
        // The decoded length must reach exactly to e. A space followed by a stray 80 decodes as
        // length 1 where 2 bytes were stepped over, so trimming stops there.
        if (len != e - start || !is_white_space(cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string fill_placeholder(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    const std::size_t at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

bool is_valid_utf8(std::string_view s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII eight bytes at a time: most text is.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, b + i, 8);
            // ASCII bytes have the top bit clear, so one mask tests all eight, whatever the byte
            // order. A mixed word falls through to the single-byte path.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms and surrogates show only in the decoded value: E0 80 80 gives 0, ED A0 80
        // gives 0xD800. Two-byte overlongs were already refused by their lead byte.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace orlenta
