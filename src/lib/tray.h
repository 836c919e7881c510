/*
 * Declares the tray handlers and the plain event they take, which keeps the window toolkit's own
 * event types out of them.
 */
#pragma once
// What the tray's clicks and menu items do.
#include <string_view>

#include "host/app_handle.h"
#include "host/tray_status.h"

namespace orlenta {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// The defaults describe a released left click, the one event that on_tray_icon_event acts on.
struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

// Main thread.
void on_tray_menu_event(const AppHandlePtr& app, std::string_view item_id);
void on_tray_icon_event(AppHandle& app, const TrayEvent& event);
void show_main_window(AppHandle& app);

}  // namespace orlenta
