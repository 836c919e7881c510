#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace orlenta {

struct EmbeddedAsset {
    std::string_view key;                    // "/index.html"
    std::span<const unsigned char> brotli;  // the file compressed as one brotli stream
};

// Perfect-hash table: the key's hash picks one slot, then the key is compared in full.
struct AssetTable {
    std::uint32_t seed;
    std::span<const std::int16_t> slots;  // entry index or -1; size is a power of two
    std::span<const EmbeddedAsset> entries;

    const EmbeddedAsset* find(std::string_view key) const;
};

// The nine page files, generated at build time.
extern const AssetTable EMBEDDED_ASSETS;

// Files compiled in as they are, by file name: the images ("icon.png", "tray-connected.png", ...)
// and the page interface scripts.
std::span<const unsigned char> embedded_file(std::string_view name);

}  // namespace orlenta
