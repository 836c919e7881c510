#include "util/version.h"

#include "build_settings/version.h"

namespace orlenta {

// The one source that sees the version: a new version recompiles this file alone.
constinit const std::string_view APP_VERSION = ORLENTA_VERSION;

}  // namespace orlenta
