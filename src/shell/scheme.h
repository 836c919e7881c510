#pragma once
#include <QWebEngineUrlSchemeHandler>

#include "host/app_context.h"

namespace orlenta::shell {

// Serves the embedded pages on the program's own scheme.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    AppSchemeHandler(const AppContext& context, QObject* parent) : QWebEngineUrlSchemeHandler(parent), context_(context) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AppContext& context_;
};

// Must run before the application object exists.
void register_app_scheme();

}  // namespace orlenta::shell
