/*
 * Makes the program's own scheme known to the web engine and answers requests on it through
 * serve_page_request. A status other than 200 becomes a failed request, without the body.
 */
#include "shell/scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "host/permissions.h"
#include "lib/pages.h"

namespace orlenta::shell {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(QByteArray::fromStdString(std::string(APP_SCHEME)));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const std::string url = job->requestUrl().toString(QUrl::FullyEncoded).toStdString();
    PageResponse r = serve_page_request(context_, url);
    if (r.status != 200) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // The buffer is the job's child, so it stays readable until the engine deletes the job.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(r.body));
    job->reply(QByteArray::fromStdString(r.mime), buffer);
}

}  // namespace orlenta::shell
