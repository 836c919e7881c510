#pragma once
#include <string_view>

namespace orlenta {

// The configuration document as built into the program, kept whole: the self-update searches it
// for the placeholder of the update-signing key. Its own source (embedded_config.cpp), the only
// one that sees the key, so that a new key recompiles that file alone.
extern const std::string_view EMBEDDED_CONFIG_TEXT;

}  // namespace orlenta
