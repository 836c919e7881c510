#pragma once
#include <cstdint>
#include <vector>

namespace orlenta {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel: red, green, blue, alpha; rows from the top
};

}  // namespace orlenta
