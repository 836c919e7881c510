/*
 * Parses a page call's argument text into its Invocation and words argument errors.
 */
#include "host/invocation.h"

namespace orlenta {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

void set_args(Invocation& inv, std::string_view args_text) {
    auto parsed = parse_json(args_text);
    if (parsed) {
        inv.args = std::move(*parsed);
        // Drops an earlier failure; read_arg refuses every argument while this text is non-empty.
        inv.args_error.clear();
    } else {
        inv.args = JsonValue{};
        inv.args_error = parsed.error();
    }
}

}  // namespace orlenta
