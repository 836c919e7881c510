#include "shell/run.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "host/embedded_assets.h"
#include "lib/setup.h"
#include "lib/single_instance.h"
#include "lib/startup.h"
#include "lib/tray.h"
#include "shell/display_loss.h"
#include "shell/shell_app.h"
#include "shell/scheme.h"
#include "commands/update_commands.h"
#include "util/clock.h"
#include "util/exit_signals.h"
#include "util/process_end.h"
#include "util/z85.h"

namespace orlenta::shell {

[[noreturn]] static void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(FATAL_EXIT_CODE);
}

static bool display_available() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wl && *wl);
}

// A start that may not run: the person who started it sees why, in a message box where there is
// a display, and the program ends before any of its work has begun.
[[noreturn]] static void refuse_start(int argc, char** argv, int signals, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (display_available()) {
        QApplication app(argc, argv);
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Integrator Orlenta"), QString::fromStdString(text),
                        QMessageBox::Ok);
        // A logout or Ctrl+C ends the program while the message waits as well.
        QSocketNotifier notifier(signals, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &box, [&box, signals] {
            if (take_exit_signals(signals)) box.reject();
        });
        box.exec();
    }
    std::_Exit(FATAL_EXIT_CODE);
}

void run(int argc, char** argv) {
    // First of all, so that a logout or Ctrl+C during start-up is not lost: the loop sees it as
    // soon as it runs.
    auto signals = install_exit_signal_handlers();
    if (!signals) fatal(std::string(APP_START_FAILED) + signals.error());

    // Then one running copy per settings folder, before anything there is read or written. The
    // claim lives as long as the process: run never returns.
    std::string identifier;
    try {
        identifier = embedded_identifier();
    } catch (const std::exception&) {
        fatal(std::string(CONTEXT_FAILED_LINE));
    }
    InstanceClaim claim = claim_settings_folder(identifier, system_clock());
    if (claim.outcome == InstanceClaim::Outcome::Refused) refuse_start(argc, argv, *signals, claim.text);
    if (!claim.text.empty()) std::fprintf(stderr, "%s\n", claim.text.c_str());
    if (claim.outcome == InstanceClaim::Outcome::Second) end_process(0);
    // Kept where the job loop looks before each pass: a lock file deleted or replaced meanwhile
    // no longer keeps a second copy out.
    hold_instance_lock(std::move(claim.lock));
    auto threads = lifelong_threads();
    if (claim.door.is_open()) threads.push_back(show_request_thread(claim.door.get()));

    // The self-update: what the tray item "update-restart" runs.
    register_update_restart();

    // The page scheme must be known before the application object exists.
    register_app_scheme();

    auto context = build_context_on_own_thread(EMBEDDED_ASSETS);
    if (!context) fatal(context.error());

    if (!display_available())
        fatal(std::string(APP_START_FAILED) + "no display to show windows on (DISPLAY is not set)");
    std::string key;
    try {
        key = make_invoke_key();
    } catch (const std::exception& e) {
        fatal(std::string(APP_START_FAILED) + e.what());
    }

    end_as_a_signal_does_when_the_display_is_lost();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromStdString(context->product_name));
    QApplication::setApplicationVersion(QString::fromStdString(context->package.version));

    auto shell = std::make_shared<ShellApp>(std::move(*context), std::move(key));
    // The shell lives until the process ends; it is never destroyed under running threads.
    new std::shared_ptr<ShellApp>(shell);

    // First of the work the end waits for: threads that wait for the window loop, which has
    // returned by then, must not keep the end waiting with them.
    before_process_end([shell] { shell->end_main_calls(); });

    // A signal ends the program as "Zakończ" in the tray menu does.
    auto* notifier = new QSocketNotifier(*signals, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [shell, fd = *signals] {
        if (take_exit_signals(fd)) on_tray_menu_event(shell, "quit");
    });

    QTimer::singleShot(0, &app, [shell, threads] {
        if (auto st = shell->build_window(shell->context().main_window); !st)
            fatal(std::string(APP_START_FAILED) + st.error());
        if (auto st = setup_app(shell, QSystemTrayIcon::isSystemTrayAvailable(), threads); !st) fatal(st.error());
    });
    const int code = QApplication::exec();
    // At once, before the application object is torn down under threads that still run (an
    // export, a connection attempt); writes in flight finish first.
    end_process(code);
}

}  // namespace orlenta::shell
