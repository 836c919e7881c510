#pragma once
// The Qt side of the program: windows with the embedded pages, the tray icon, the page bridge.
// It implements the core's AppHandle; all program logic stays in the core.
#include <QObject>
#include <QPointer>
#include <map>
#include <memory>
#include <string>

#include "host/app_context.h"
#include "host/app_handle.h"
#include "util/loop_calls.h"

class QWebEngineProfile;

namespace orlenta::shell {

class AppWindow;
class QtTray;

class ShellApp : public AppHandle, public std::enable_shared_from_this<ShellApp> {
public:
    ShellApp(AppContext context, std::string invoke_key);
    ~ShellApp() override;

    const AppContext& context() const override { return context_; }
    void run_on_main(const std::function<void()>& fn) override;
    Tray* tray_by_id(std::string_view id) override;
    Status create_tray(const TrayConfig& config) override;
    Window* window_by_label(std::string_view label) override;
    Status build_window(const WindowConfig& config) override;
    void exit(int code) override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    Result<std::filesystem::path> app_config_dir() override;
    std::optional<std::filesystem::path> resource_dir() override;
    std::optional<std::filesystem::path> executable_path() override;

    // The window loop takes no more calls from other threads: those waiting for one it has not
    // begun go on without it. Once the program ends, nothing runs them any more.
    void end_main_calls() { main_calls_.close(); }

    const std::string& invoke_key() const { return invoke_key_; }
    QWebEngineProfile* profile() const { return profile_; }

private:
    AppContext context_;
    std::string invoke_key_;
    QWebEngineProfile* profile_ = nullptr;
    std::map<std::string, QPointer<AppWindow>, std::less<>> windows_;
    std::map<std::string, std::unique_ptr<QtTray>, std::less<>> trays_;
    LoopCalls main_calls_;
};

}  // namespace orlenta::shell
