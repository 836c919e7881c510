#include "util/z85.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "util/random.h"

namespace orlenta {

std::string z85_encode(std::span<const unsigned char> data) {
    static constexpr char ALPHABET[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    if (data.size() % 4 != 0) throw std::invalid_argument("z85: length must be a multiple of 4");
    std::string out;
    out.reserve(data.size() / 4 * 5);
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::uint32_t v = (std::uint32_t(data[i]) << 24) | (std::uint32_t(data[i + 1]) << 16) |
                          (std::uint32_t(data[i + 2]) << 8) | std::uint32_t(data[i + 3]);
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = ALPHABET[v % 85];
            v /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::string make_invoke_key() {
    std::array<unsigned char, 16> bytes;
    random_bytes_or_abort(bytes);
    return z85_encode(bytes);
}

}  // namespace orlenta
