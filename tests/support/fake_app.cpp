/*
 * Makes uniquely named test folders, deletes them with their contents on destruction, and reads
 * whole files.
 */
#include "support/fake_app.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace orlenta::test {

TempDir::TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("orlenta-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors are dropped, since a destructor must not throw.
    std::filesystem::remove_all(path, ec);
}

MemoryDir::MemoryDir() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string name = (base / "orlenta-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, hence the writable string.
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = name;
}

MemoryDir::~MemoryDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string file_content(const std::filesystem::path& file) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orlenta::test
