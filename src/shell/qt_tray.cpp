/*
 * Puts the program's tray icon on the screen through QSystemTrayIcon. Image, tooltip and menu are
 * set before the icon is shown and can be replaced later through the same setters. Icon
 * activations become a TrayEvent for on_tray_icon_event, and a menu choice passes its item's id to
 * on_tray_menu_event.
 */
#include "shell/qt_tray.h"

#include <QAction>
#include <QMenu>

#include "lib/tray.h"
#include "shell/shell_app.h"

namespace orlenta::shell {

QtTray::QtTray(std::shared_ptr<ShellApp> app, const TrayConfig& config) : app_(std::move(app)) {
    (void)set_image(config.image);
    (void)set_tooltip(config.tooltip);
    (void)set_menu(config.menu);
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The right click opens the menu by itself; a left click arrives once, on release.
        TrayEvent ev;
        switch (reason) {
            case QSystemTrayIcon::Trigger: ev = {TrayEventKind::Click, MouseButton::Left, ButtonState::Up}; break;
            case QSystemTrayIcon::DoubleClick: ev = {TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}; break;
            case QSystemTrayIcon::MiddleClick: ev = {TrayEventKind::Click, MouseButton::Middle, ButtonState::Up}; break;
            // The context-menu reason and an unknown one count as a right click, which
            // on_tray_icon_event ignores.
            default: ev = {TrayEventKind::Click, MouseButton::Right, ButtonState::Up}; break;
        }
        on_tray_icon_event(*app_, ev);
    });
    icon_.show();
}

QtTray::~QtTray() {
    if (menu_) menu_->deleteLater();
}

Status QtTray::set_image(const RgbaImage& image) {
    // Four bytes for each RGBA pixel: a 32 by 32 image needs 4096. With fewer, QImage would read
    // past the end.
    if (image.pixels.size() != std::size_t(image.width) * image.height * 4) return fail("bad image size");
    QImage img(image.pixels.data(), int(image.width), int(image.height), QImage::Format_RGBA8888);
    icon_.setIcon(QIcon(QPixmap::fromImage(img.copy())));
    return {};
}

Status QtTray::set_tooltip(const std::string& text) {
    icon_.setToolTip(QString::fromStdString(text));
    return {};
}

Status QtTray::set_menu(const TrayMenu& menu) {
    // The menu is replaced whole, never edited item by item.
    auto* m = new QMenu();
    for (const auto& item : menu.items) {
        QAction* a = m->addAction(QString::fromStdString(item.text));
        a->setEnabled(item.enabled);
        connect(a, &QAction::triggered, this, [this, id = item.id] {
            on_tray_menu_event(app_, id);
        });
    }
    icon_.setContextMenu(m);
    // The icon does not own its menu. The old one goes after the new one is set, and deferred, so
    // that a handler of it still running can finish.
    if (menu_) menu_->deleteLater();
    menu_ = m;
    return {};
}

}  // namespace orlenta::shell
