#pragma once
#include <string_view>

namespace orlenta {

// The program's version, set by the build from the project's own, so that the release it is
// packaged as and the version it reports and compares are one.
inline constexpr std::string_view APP_VERSION = ORLENTA_VERSION;

}  // namespace orlenta
