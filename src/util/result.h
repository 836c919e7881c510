#pragma once
#include <expected>
#include <string>

namespace orlenta {

// Every operation that can fail gives its value or the user-facing text of the failure.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace orlenta
