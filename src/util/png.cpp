/*
 * Decodes a whole PNG from memory with libpng's simplified API, which reads the header first and
 * the pixels second, so the buffer can be sized in between. Failures of either step come back as
 * text prefixed with "png: ".
 */
#include "util/png.h"

#include <png.h>

#include <cstring>

namespace orlenta {

Result<RgbaImage> decode_png(std::span<const unsigned char> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(std::string("png: ") + image.message);
    // Set before the size is computed, since PNG_IMAGE_SIZE depends on the format: 10 by 5 pixels
    // give 10 * 4 * 5 = 200 bytes.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        // Copied out first, while the image still holds the message.
        std::string msg = image.message;
        png_image_free(&image);
        return fail("png: " + msg);
    }
    return out;
}

}  // namespace orlenta
