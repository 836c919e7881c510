#include "shell/app_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineView>

#include "host/permissions.h"
#include "lib/windows.h"
#include "shell/bridge.h"
#include "shell/shell_app.h"

namespace orlenta::shell {

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return is_app_origin(url.toString(QUrl::FullyEncoded).toStdString());
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

AppWindow::AppWindow(const std::shared_ptr<ShellApp>& app, const WindowConfig& config)
    : app_(app), label_(config.label) {
    setWindowTitle(QString::fromStdString(config.title));
    if (const auto& icon = app->context().default_window_icon) {
        QImage img(icon->pixels.data(), int(icon->width), int(icon->height), QImage::Format_RGBA8888);
        setWindowIcon(QIcon(QPixmap::fromImage(img.copy())));
    }
    page_ = new AppPage(app->profile(), this);
    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    bridge_ = new Bridge(app, QString::fromStdString(config.label), page_, this);
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("bridge"), bridge_);
    page_->setWebChannel(channel);

    if (!config.resizable) {
        setFixedSize(config.width, config.height);
    } else {
        resize(config.width, config.height);
        if (config.min_width && config.min_height) setMinimumSize(*config.min_width, *config.min_height);
    }
    page_->load(QUrl(QString::fromStdString(std::string(APP_ORIGIN) + "/" + config.page)));
}

void AppWindow::closeEvent(QCloseEvent* event) {
    if (on_window_event(*app_, label_, WindowEventKind::CloseRequested))
        event->ignore();
    else
        event->accept();
}

Result<bool> AppWindow::is_visible() { return isVisible(); }

Status AppWindow::show() {
    QWidget::show();
    return {};
}

Status AppWindow::hide() {
    QWidget::hide();
    return {};
}

Status AppWindow::unminimize() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    return {};
}

Status AppWindow::set_focus() {
    raise();
    activateWindow();
    return {};
}

}  // namespace orlenta::shell
