#pragma once
#include <string>
#include <string_view>

namespace orlenta {

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Cuts Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// ASCII letters folded to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace orlenta
