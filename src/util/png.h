#pragma once
#include <cstdint>
#include <span>

#include "lib/app_handle.h"
#include "util/result.h"

namespace orlenta {

// Decodes PNG bytes into RGBA pixels.
Result<RgbaImage> decode_png(std::span<const unsigned char> bytes);

}  // namespace orlenta
