#pragma once
// An AppHandle for core tests: records what the core asks of the shell.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app_context.h"
#include "host/app_handle.h"
#include "host/embedded_assets.h"

namespace orlenta::test {

struct FakeTray : Tray {
    std::vector<std::string> calls;  // "image", "tooltip:<text>", "menu"
    RgbaImage image;
    std::string tooltip;
    TrayMenu menu;
    bool fail_image = false;
    Status set_image(const RgbaImage& img) override {
        calls.push_back("image");
        if (fail_image) return fail("refused");
        image = img;
        return {};
    }
    Status set_tooltip(const std::string& t) override {
        calls.push_back("tooltip:" + t);
        tooltip = t;
        return {};
    }
    Status set_menu(const TrayMenu& m) override {
        calls.push_back("menu");
        menu = m;
        return {};
    }
};

struct FakeWindow : Window {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool visibility_fails = false;
    std::vector<std::string> calls;
    Result<bool> is_visible() override {
        if (visibility_fails) return fail("unknown");
        return visible;
    }
    Status show() override {
        calls.push_back("show");
        visible = true;
        return {};
    }
    Status hide() override {
        calls.push_back("hide");
        visible = false;
        return {};
    }
    Status unminimize() override {
        calls.push_back("unminimize");
        minimized = false;
        return {};
    }
    Status set_focus() override {
        calls.push_back("focus");
        focused = true;
        return {};
    }
};

class FakeApp : public AppHandle {
public:
    FakeApp() : ctx_(build_app_context(EMBEDDED_ASSETS)) {}

    const AppContext& context() const override { return ctx_; }
    AppContext& mutable_context() { return ctx_; }

    // Work "on the main thread" runs under one mutex, as the event loop would serialise it.
    void run_on_main(const std::function<void()>& fn) override {
        std::lock_guard lock(main_);
        ++main_runs;
        fn();
    }
    Tray* tray_by_id(std::string_view id) override {
        auto it = trays.find(std::string(id));
        return it == trays.end() ? nullptr : it->second.get();
    }
    Status create_tray(const TrayConfig& config) override {
        if (refuse_tray) return fail("tray refused");
        auto t = std::make_shared<FakeTray>();
        t->image = config.image;
        t->tooltip = config.tooltip;
        t->menu = config.menu;
        trays[config.id] = t;
        return {};
    }
    Window* window_by_label(std::string_view label) override {
        auto it = windows.find(std::string(label));
        return it == windows.end() ? nullptr : it->second.get();
    }
    Status build_window(const WindowConfig& config) override {
        if (refuse_windows) return fail("no display");
        built.push_back(config);
        auto w = std::make_shared<FakeWindow>();
        w->visible = config.visible;
        windows[config.label] = w;
        return {};
    }
    void exit(int code) override { exit_code = code; }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        {
            std::lock_guard lock(events_mu);
            events.emplace_back(std::string(event), payload);
        }
        if (on_emit) on_emit(std::string(event), payload);
    }
    Result<std::filesystem::path> app_config_dir() override {
        if (config_dir.empty()) return fail("no folder");
        return config_dir;
    }
    std::optional<std::filesystem::path> resource_dir() override { return resource; }
    std::optional<std::filesystem::path> executable_path() override { return exe; }

    std::map<std::string, std::shared_ptr<FakeTray>> trays;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::vector<WindowConfig> built;
    bool refuse_tray = false;
    bool refuse_windows = false;
    std::optional<int> exit_code;
    std::mutex events_mu;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::filesystem::path config_dir;
    std::optional<std::filesystem::path> resource;
    std::optional<std::filesystem::path> exe;
    std::atomic<int> main_runs{0};
    // Called for every event, on the emitting thread, after it was recorded.
    std::function<void(const std::string&, const nlohmann::ordered_json&)> on_emit;

private:
    AppContext ctx_;
    std::recursive_mutex main_;
};

// A fresh empty folder under the system's temporary folder, removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
};

// A fresh empty folder in memory where the system has one (else as TempDir), removed at the end:
// for tests that sync their files many times over.
struct MemoryDir {
    std::filesystem::path path;
    MemoryDir();
    ~MemoryDir();
};

// The whole content of a file, bytes as they are.
std::string file_content(const std::filesystem::path& file);

}  // namespace orlenta::test
