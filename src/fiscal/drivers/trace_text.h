#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orlenta {

// One line of a printer trace: printable ASCII as it is, the protocol's control bytes by their
// marks, any other byte as "[XX]".
std::string frame_trace_text(std::string_view bytes,
                             std::initializer_list<std::pair<unsigned char, std::string_view>> marks);

}  // namespace orlenta
