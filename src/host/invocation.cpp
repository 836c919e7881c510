#include "host/invocation.h"

namespace orlenta {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

}  // namespace orlenta
