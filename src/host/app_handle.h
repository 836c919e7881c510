#pragma once
// What the core needs of the desktop shell. The Qt shell implements it; tests use a fake.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/rgba_image.h"

namespace orlenta {

struct AppContext;

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayMenu {
    std::vector<MenuItem> items;
};

struct WindowConfig {
    std::string label;
    std::string page;  // an embedded page, e.g. "index.html"
    std::string title;
    int width = 0;
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool resizable = true;
    bool visible = true;
};

struct TrayConfig {
    std::string id;
    RgbaImage image;
    std::string tooltip;
    TrayMenu menu;
    bool menu_on_left_click = false;
};

// Tray and window objects are only touched on the main thread (inside run_on_main).
class Tray {
public:
    virtual ~Tray() = default;
    virtual Status set_image(const RgbaImage& image) = 0;
    virtual Status set_tooltip(const std::string& text) = 0;
    virtual Status set_menu(const TrayMenu& menu) = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual Result<bool> is_visible() = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const AppContext& context() const = 0;

    // Runs fn on the main thread: at once when called there, otherwise handed to the event
    // loop while the caller waits for it to finish. Once the program is ending, the loop may
    // have returned: fn is then not run, and the caller goes on.
    virtual void run_on_main(const std::function<void()>& fn) = 0;

    // Main thread only.
    virtual Tray* tray_by_id(std::string_view id) = 0;
    virtual Status create_tray(const TrayConfig& config) = 0;
    virtual Window* window_by_label(std::string_view label) = 0;
    virtual Status build_window(const WindowConfig& config) = 0;

    // Asks the event loop to end the process with this exit code.
    virtual void exit(int code) = 0;

    // Sends an event with a JSON payload to every live page. Any thread; never waits.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // The per-user configuration folder of the program (not created here).
    virtual Result<std::filesystem::path> app_config_dir() = 0;
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
    virtual std::optional<std::filesystem::path> executable_path() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The JSON text of an answer or event for a page. A text quoting outside bytes that are not
// UTF-8 gets U+FFFD for them: a strict dump would throw where nothing catches it (the window
// thread) and end the program.
inline std::string page_json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orlenta
