#pragma once
// A file system of a few pages of its own, for seeing what a full disk does to the files written
// on it. Mounting needs root: the tests that use it skip otherwise.
#include <cstddef>
#include <filesystem>

#include "support/fake_app.h"

namespace orlenta::test {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // False when it could not be mounted (not root, or no permission in this container).
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_; }

    // Fills what room is left with one file, so the next write anywhere on the disk fails.
    void fill();

private:
    TempDir holder_;
    std::filesystem::path dir_;
    bool mounted_ = false;
};

}  // namespace orlenta::test

// Skips the current test when a small disk cannot be mounted here.
#define REQUIRE_SMALL_DISK(disk) \
    if (!(disk).mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (it needs root)"
