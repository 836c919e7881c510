#pragma once
// The tray's connection status and menu, which the cloud connector and the self-update change
// from their own threads.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.h"

namespace orlenta {

inline constexpr std::string_view MAIN_TRAY_ID = "main-tray";

enum class TrayStatus : std::uint8_t { Unpaired = 0, Offline = 1, Connected = 2 };

enum class TrayIcon { None, NotConnected, Connected };

// What set_tray_status last applied to the tray.
struct TrayStatusCache {
    std::optional<std::string> shown_tooltip;
    TrayIcon shown_icon = TrayIcon::None;
};

struct TrayStatusCacheCell {
    std::mutex mutex;
    TrayStatusCache value;
};

// Process-wide, created on first use, never reset.
TrayStatusCacheCell& TRAY_STATUS_CACHE();

std::string tray_tooltip(TrayStatus status, const std::optional<std::string>& organisation);

// Shows the status in the tray, changing only what differs from what it last showed. Callable
// from any thread: the tray change runs on the main thread while this caller waits.
void set_tray_status(AppHandle& app, TrayStatus status, const std::optional<std::string>& organisation);

// The tray menu: "Pokaż", the restart item when an update is ready, "Zakończ".
Result<TrayMenu> build_tray_menu(AppHandle& app, const std::optional<std::string>& ready_version);

// The PNG of a tray image compiled into the program.
std::string_view tray_icon_name(TrayIcon icon);

// Body of the thread that the tray item "update-restart" starts: the install attempt of the
// downloaded update. Registered by the self-update.
using UpdateRestartThread = void (*)(AppHandlePtr app);
void set_update_restart_thread(UpdateRestartThread body);
// The registered body, or none.
UpdateRestartThread update_restart_thread();

}  // namespace orlenta
