#pragma once
#include <QWebEnginePage>
#include <QWidget>
#include <memory>

#include "host/app_handle.h"

class QWebEngineView;

namespace orlenta::shell {

class ShellApp;
class Bridge;

// A page that stays on the program's own origin: navigation elsewhere and new windows are refused.
// Its alert, confirm and prompt boxes carry the program's name as their title and Polish buttons.
class AppPage : public QWebEnginePage {
    Q_OBJECT
public:
    AppPage(QWebEngineProfile* profile, QString dialog_title, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl& origin, const QString& message) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
    bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& default_value,
                          QString* result) override;

private:
    QString dialog_title_;
};

// A top-level window showing one embedded page.
class AppWindow : public QWidget, public Window {
    Q_OBJECT
public:
    AppWindow(const std::shared_ptr<ShellApp>& app, const WindowConfig& config);

    const std::string& label() const { return label_; }
    Bridge* bridge() const { return bridge_; }
    QWebEnginePage* page() const { return page_; }

    Result<bool> is_visible() override;
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::shared_ptr<ShellApp> app_;
    std::string label_;
    AppPage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    Bridge* bridge_ = nullptr;
};

}  // namespace orlenta::shell
