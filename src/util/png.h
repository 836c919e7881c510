#pragma once
#include <cstdint>
#include <span>

#include "util/result.h"
#include "util/rgba_image.h"

namespace orlenta {

// Decodes PNG bytes into RGBA pixels.
Result<RgbaImage> decode_png(std::span<const unsigned char> bytes);

}  // namespace orlenta
