#pragma once
// Semantic versions (semver.org 2.0): strict reading and the order that decides whether a
// release is newer than the running program.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orlenta {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"

    // Major, minor, patch; then a pre-release sorts before the release itself; then build
    // metadata (none before any).
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

    std::string text() const;
};

// Reads "1.2.3", "1.2.3-rc.1+build.5"; anything else is refused with the reason.
Result<SemVer> parse_semver(std::string_view text);

// The same after dropping leading "v" characters, as release descriptions and signatures may
// write them.
Result<SemVer> parse_announced_version(std::string_view text);

}  // namespace orlenta
