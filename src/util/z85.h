#pragma once
#include <span>
#include <string>

namespace orlenta {

// Z85 text of data whose length is a multiple of four: big-endian 32-bit groups, five characters each.
std::string z85_encode(std::span<const unsigned char> data);

// A fresh per-process key: 16 bytes from the system's random source as 20 characters of Z85.
std::string make_invoke_key();

}  // namespace orlenta
