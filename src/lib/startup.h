#pragma once
#include <functional>
#include <string>

#include "host/app_context.h"
#include "util/result.h"

namespace orlenta {

inline constexpr int FATAL_EXIT_CODE = 101;
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr std::string_view CONTEXT_FAILED_LINE = "failed to create the application context";
inline constexpr std::string_view APP_START_FAILED = "Nie udalo sie uruchomic aplikacji: ";

using ContextBuilder = std::function<AppContext(const AssetTable&)>;

// Builds the application context on a short-lived thread of its own with an 8 MiB stack and
// waits for it. The error is the text that start-up writes to stderr before it exits with 101.
Result<AppContext> build_context_on_own_thread(const AssetTable& assets,
                                               const ContextBuilder& builder = build_app_context);

}  // namespace orlenta
