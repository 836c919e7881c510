#pragma once
#include <string>
#include <string_view>

namespace orlenta {

// Whether the bytes are UTF-8 as the standard has it: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Cuts Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// How much of an outside text a message quotes: enough to recognise it, little enough that a
// hostile value cannot flood a page or a status.
inline constexpr std::size_t QUOTED_TEXT_MAX_CHARS = 1000;

// The text cut after `max_chars` characters (code points; a byte that is not UTF-8 counts as one)
// with "…" in place of the rest; a shorter text unchanged.
std::string cut_text(std::string_view s, std::size_t max_chars = QUOTED_TEXT_MAX_CHARS);

// The pattern with its first "{}" replaced by the value.
std::string fill_placeholder(std::string_view pattern, std::string_view value);

// ASCII letters folded to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace orlenta
