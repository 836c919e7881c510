#pragma once
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "host/app_handle.h"

class QMenu;

namespace orlenta::shell {

class ShellApp;

// The tray icon: its image, tooltip and menu; its events go to the core's tray handlers.
class QtTray : public QObject, public Tray {
    Q_OBJECT
public:
    QtTray(std::shared_ptr<ShellApp> app, const TrayConfig& config);
    ~QtTray() override;

    Status set_image(const RgbaImage& image) override;
    Status set_tooltip(const std::string& text) override;
    Status set_menu(const TrayMenu& menu) override;

private:
    std::shared_ptr<ShellApp> app_;
    QSystemTrayIcon icon_;
    QPointer<QMenu> menu_;
};

}  // namespace orlenta::shell
