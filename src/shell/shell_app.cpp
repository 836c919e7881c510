/*
 * Implements the application handle on top of Qt: windows, trays, events, folders and the
 * hand-over of work to the main thread. The web profile made in the constructor carries the scheme
 * handler and the script injected into pages. Windows are kept by label as guarded pointers, which
 * build_window fills and the destroyed signal clears. Exit and emit only queue their work and
 * return at once.
 */
#include "shell/shell_app.h"

#include <QApplication>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QFile>

#include "host/permissions.h"
#include "shell/app_window.h"
#include "shell/bridge.h"
#include "shell/qt_tray.h"
#include "shell/scheme.h"
#include "util/platform_dirs.h"

namespace orlenta::shell {

// Joins Qt's web channel client, the page interface with the key in place of its marker, and the
// updater's interface, in that order. The line breaks keep one script's last line from running
// into the next.
static QString interface_script(const AppContext& ctx, const std::string& key) {
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channel.open(QIODevice::ReadOnly);
    QString bridge = QString::fromStdString(ctx.page_interface_script);
    bridge.replace(QStringLiteral("@INVOKE_KEY@"), QString::fromStdString(key));
    return QString::fromUtf8(channel.readAll()) + "\n" + bridge + "\n" + QString::fromStdString(ctx.updater_interface_script);
}

ShellApp::ShellApp(AppContext context, std::string invoke_key)
    : context_(std::move(context)), invoke_key_(std::move(invoke_key)) {
    // No storage name: nothing of the pages is kept on disk.
    profile_ = new QWebEngineProfile(qApp);
    // The handler keeps a reference, so it gets the member context_, not the parameter, which has
    // been moved from.
    profile_->installUrlSchemeHandler(QByteArray::fromStdString(std::string(APP_SCHEME)),
                                      new AppSchemeHandler(context_, profile_));
    if (context_.global_page_interface) {
        QWebEngineScript script;
        script.setName(QStringLiteral("page-interface"));
        // Runs before the page's own scripts, and in their world, so that they can use what it
        // defines.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(interface_script(context_, invoke_key_));
        profile_->scripts()->insert(script);
    }
}

ShellApp::~ShellApp() = default;

void ShellApp::run_on_main(const std::function<void()>& fn) {
    // Queueing from the main thread itself would wait for a loop that cannot turn until this call
    // returns.
    if (QThread::currentThread() == qApp->thread()) {
        fn();
        return;
    }
    (void)main_calls_.call([](std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); },
                           fn);
}

Tray* ShellApp::tray_by_id(std::string_view id) {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
}

Status ShellApp::create_tray(const TrayConfig& config) {
    // Needs a shared_ptr that already owns this object, or shared_from_this() throws. A tray with
    // the same id is replaced.
    trays_[config.id] = std::make_unique<QtTray>(shared_from_this(), config);
    return {};
}

Window* ShellApp::window_by_label(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second) return nullptr;
    return it->second.data();
}

Status ShellApp::build_window(const WindowConfig& config) {
    if (window_by_label(config.label)) return fail("a window labelled `" + config.label + "` already exists");
    auto* w = new AppWindow(shared_from_this(), config);
    // Only the main window outlives its close: it is hidden instead (see on_window_event).
    w->setAttribute(Qt::WA_DeleteOnClose, true);
    windows_[config.label] = w;
    QObject::connect(w, &QObject::destroyed, qApp, [this, label = config.label] {
        auto it = windows_.find(label);
        // Erased only when the pointer is null, so an entry that a newer window has taken stays.
        if (it != windows_.end() && !it->second) windows_.erase(it);
    });
    if (config.visible) w->show();
    return {};
}

void ShellApp::exit(int code) {
    // Queued, so that another thread may call it and a request made before the loop runs is not
    // lost.
    QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void ShellApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    QMetaObject::invokeMethod(
        qApp,
        [this, name = QString::fromStdString(std::string(event)), text = QString::fromStdString(page_json_text(payload))] {
            for (auto& [label, w] : windows_) {
                if (!w || !w->bridge() || !w->page()) continue;
                const std::string url = w->page()->url().toString(QUrl::FullyEncoded).toStdString();
                // Checked for each window against the address it shows at delivery, not when the
                // event was raised.
                if (!page_may_use(context_.grant, label, url, "event:listen")) continue;
                Q_EMIT w->bridge()->emitted(name, text);
            }
        },
        Qt::QueuedConnection);
}

Result<std::filesystem::path> ShellApp::app_config_dir() { return user_config_dir(context_.identifier); }

std::optional<std::filesystem::path> ShellApp::resource_dir() {
    // The program's resources are installed beside the program file.
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

std::optional<std::filesystem::path> ShellApp::executable_path() {
    auto exe = current_executable();
    if (!exe) return std::nullopt;
    return *exe;
}

}  // namespace orlenta::shell
