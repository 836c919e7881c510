#pragma once
#include <cstdint>
#include <string_view>

namespace orlenta {

// Seeded FNV-1a; the build tool searches a seed for which the page keys land in distinct slots.
constexpr std::uint32_t asset_hash(std::uint32_t seed, std::string_view key) {
    std::uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    h ^= h >> 15;
    return h;
}

}  // namespace orlenta
