/*
 * Takes a page's command call through two checks, the invoke key and the page's address, before
 * dispatching it. The answer goes back as the replied signal with the caller's id, by way of the
 * main thread's event queue. A call that fails either check gets no reply.
 */
#include "shell/bridge.h"

#include <QCoreApplication>
#include <QWebEnginePage>
#include <cstdio>

#include "lib/dispatch.h"
#include "host/permissions.h"
#include "shell/shell_app.h"

namespace orlenta::shell {

Bridge::Bridge(std::shared_ptr<ShellApp> app, QString window_label, QWebEnginePage* page, QObject* parent)
    : QObject(parent), app_(std::move(app)), label_(std::move(window_label)), page_(page) {}

void Bridge::invoke(const QString& key, int id, const QString& command, const QString& args) {
    const std::string name = command.toStdString();
    if (key.toStdString() != app_->invoke_key()) {
        std::fprintf(stderr, "invoke key mismatch: the call of `%s` was dropped\n", name.c_str());
        return;
    }
    // A page already gone gives an empty address, which must pass the same check.
    const std::string url = page_ ? page_->url().toString(QUrl::FullyEncoded).toStdString() : std::string();
    if (!page_may_call_commands(url)) {
        std::fprintf(stderr, "a page outside the program's origin called `%s`; dropped\n", name.c_str());
        return;
    }
    // The window may close before a task answers; the guarded pointer is then null and the answer
    // is dropped.
    QPointer<Bridge> self(this);
    ReplyHandle reply([self, id](bool ok, std::string json) {
        // Answers of tasks arrive on pool threads; the page is reached from the main thread.
        QMetaObject::invokeMethod(
            qApp,
            [self, id, ok, text = QString::fromStdString(json)] {
                if (self) Q_EMIT self->replied(id, ok, text);
            },
            Qt::QueuedConnection);
    });
    Invocation inv{name, JsonValue{}, reply, label_.toStdString(), app_};
    set_args(inv, args.toStdString());
    if (!dispatch_command(std::move(inv))) reply.err(command_not_found(name));
}

}  // namespace orlenta::shell
