#pragma once
#include <string_view>

#include "host/app_handle.h"

namespace orlenta {

inline constexpr std::string_view SETTINGS_WINDOW_LABEL = "settings";

enum class WindowEventKind { CloseRequested, Other };

// The window-event hook. Gives true when the close must be prevented: the main window is only
// ever hidden, so its page keeps its state for the whole run.
bool on_window_event(AppHandle& app, std::string_view label, WindowEventKind kind);

WindowConfig settings_window_config();

// Brings the settings window to the front, or builds it. Main-thread work is handed to the
// event loop; callable from any thread.
Status open_settings(AppHandle& app);

}  // namespace orlenta
