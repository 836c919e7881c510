#pragma once
#include <functional>
#include <span>
#include <string_view>

#include "host/invocation.h"

namespace orlenta {

enum class Runs { Sync, Task };

// One page command: how it runs and what it does. A route reads its own arguments and answers
// through the invocation's reply handle.
struct Route {
    std::string_view name;
    Runs runs;
    std::function<void(Invocation&)> arm;
};

std::span<const Route> route_table();

// The answer of the shell for a name that is no command.
std::string command_not_found(std::string_view name);

// Routes one page command. Gives false, without answering, when the name is not one of the
// program's commands (the shell then answers "Command ... not found").
bool dispatch_command(Invocation inv);

// The job failure texts of the task commands.
inline constexpr std::string_view THREAD_FAILED = "Blad watku: ";
inline constexpr std::string_view CHECK_ABORTED = "Sprawdzenie przerwane: ";
inline constexpr std::string_view SEARCH_ABORTED = "Wyszukiwanie przerwane: ";

// Runs a command's work as one blocking job and answers its result; a job that itself fails
// is answered with the prefix and the runtime's text.
void answer_job(const Invocation& inv, std::string_view failure_prefix,
                const std::function<Result<nlohmann::ordered_json>()>& job);

// Runs one blocking job and gives its result, or the prefixed job failure text.
Result<nlohmann::ordered_json> run_job(std::string_view failure_prefix,
                                       const std::function<Result<nlohmann::ordered_json>()>& job);

}  // namespace orlenta
