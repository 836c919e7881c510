#pragma once
#include <span>
#include <string>

#include "util/result.h"

namespace orlenta {

// The decompressed content of one brotli stream.
Result<std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace orlenta
