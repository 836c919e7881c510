#pragma once
#include <string>
#include <string_view>

namespace orlenta {

// Windows-1250 bytes to UTF-8, by the WHATWG table: the five bytes that have no character of
// their own (81, 83, 88, 90, 98) become the C1 controls of the same number, so no byte is lost.
std::string win1250_to_utf8(std::string_view bytes);
void win1250_append_utf8(std::string& out, std::string_view bytes);

// UTF-8 to Windows-1250; a character the code page lacks becomes '?'.
std::string utf8_to_win1250(std::string_view text);

}  // namespace orlenta
