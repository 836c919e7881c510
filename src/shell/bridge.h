#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <string>

class QWebEnginePage;

namespace orlenta::shell {

class ShellApp;

// The object that a page reaches through the web channel: command calls in, answers and
// events out.
class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(std::shared_ptr<ShellApp> app, QString window_label, QWebEnginePage* page, QObject* parent);

    Q_INVOKABLE void invoke(const QString& key, int id, const QString& command, const QString& args);

    const QString& window_label() const { return label_; }
    QWebEnginePage* page() const { return page_; }

Q_SIGNALS:
    void replied(int id, bool ok, const QString& json);
    void emitted(const QString& event, const QString& payload);

private:
    std::shared_ptr<ShellApp> app_;
    QString label_;
    QPointer<QWebEnginePage> page_;
};

}  // namespace orlenta::shell
