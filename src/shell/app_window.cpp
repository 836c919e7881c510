/*
 * Shows one embedded page in a top-level Qt window and connects it to the program. The constructor
 * makes the page, the view and the bridge, puts the bridge on a web channel and loads the page
 * last, so that the channel is in place before the page's scripts run. The page's dialogs arrive
 * in AppPage's overrides, and on_window_event decides whether a close request closes the window.
 */
#include "shell/app_window.h"

#include <QCloseEvent>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineView>

#include "host/permissions.h"
#include "lib/windows.h"
#include "shell/bridge.h"
#include "shell/shell_app.h"

namespace orlenta::shell {

static const QString OK_TEXT = QStringLiteral("OK");
static const QString CANCEL_TEXT = QStringLiteral("Anuluj");

AppPage::AppPage(QWebEngineProfile* profile, QString dialog_title, QObject* parent)
    : QWebEnginePage(profile, parent), dialog_title_(std::move(dialog_title)) {}

// The navigation type and the main-frame flag are ignored, so a link, a reload and a subframe all
// meet the same origin test.
bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return is_app_origin(url.toString(QUrl::FullyEncoded).toStdString());
}

// A null page makes the engine drop the request for a new window.
QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

// The engine's own boxes are titled "Javascript Confirm - app://localhost/index.html", which
// means nothing to the staff. The page's text is shown as it is, never as markup.
void AppPage::javaScriptAlert(const QUrl&, const QString& message) {
    QMessageBox box(QMessageBox::Information, dialog_title_, message, QMessageBox::Ok, QWebEngineView::forPage(this));
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(OK_TEXT);
    box.exec();
}

bool AppPage::javaScriptConfirm(const QUrl&, const QString& message) {
    QMessageBox box(QMessageBox::Question, dialog_title_, message, QMessageBox::Ok | QMessageBox::Cancel,
                    QWebEngineView::forPage(this));
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(OK_TEXT);
    box.button(QMessageBox::Cancel)->setText(CANCEL_TEXT);
    box.setDefaultButton(QMessageBox::Ok);
    // Escape or closing the box counts as Cancel, so the page receives false.
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == box.button(QMessageBox::Ok);
}

bool AppPage::javaScriptPrompt(const QUrl&, const QString& message, const QString& default_value, QString* result) {
    QInputDialog dialog(QWebEngineView::forPage(this));
    dialog.setWindowTitle(dialog_title_);
    dialog.setLabelText(message);
    // QInputDialog has no text format setting of its own, so it is set on the labels; this must
    // follow setLabelText, which creates the message label.
    for (auto* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    dialog.setTextValue(default_value);
    dialog.setOkButtonText(OK_TEXT);
    dialog.setCancelButtonText(CANCEL_TEXT);
    // On cancel, result stays untouched and false tells the page that nothing was entered.
    if (dialog.exec() != QDialog::Accepted) return false;
    *result = dialog.textValue();
    return true;
}

AppWindow::AppWindow(const std::shared_ptr<ShellApp>& app, const WindowConfig& config)
    : app_(app), label_(config.label) {
    setWindowTitle(QString::fromStdString(config.title));
    if (const auto& icon = app->context().default_window_icon) {
        // This QImage only borrows the icon's pixels; copy() gives the window icon data of its
        // own.
        QImage img(icon->pixels.data(), int(icon->width), int(icon->height), QImage::Format_RGBA8888);
        setWindowIcon(QIcon(QPixmap::fromImage(img.copy())));
    }
    page_ = new AppPage(app->profile(), QString::fromStdString(app->context().product_name), this);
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
        // A minimum given for one side only is ignored.
        if (config.min_width && config.min_height) setMinimumSize(*config.min_width, *config.min_height);
    }
    page_->load(QUrl(QString::fromStdString(std::string(APP_ORIGIN) + "/" + config.page)));
}

// Ignoring the event keeps the window alive; accepting it lets Qt delete the window, since
// build_window sets WA_DeleteOnClose.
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
    // Clears only the minimized bit, so a maximized window comes back maximized.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    return {};
}

Status AppWindow::set_focus() {
    raise();
    activateWindow();
    return {};
}

}  // namespace orlenta::shell
