#pragma once
#include <string_view>

namespace orlenta {

// The program's version, set by the build from the project's, so that the release it is
// packaged as and the version it reports and compares are one. Defined in version.cpp, the only
// source that a new version recompiles; constant-initialised, so it is there before any other
// static object is made.
extern const std::string_view APP_VERSION;

}  // namespace orlenta
