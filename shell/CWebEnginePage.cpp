#include "shell/CWebEnginePage.h"

#include <QDebug>
#include <QSslCertificate>
#include <QUrl>
#include <QWebEngineCertificateError>

namespace {

// Set at start-up on the GUI thread and read there only.
struct LocalApiTrust {
    QByteArray der;
    QStringList hosts;
    int port = 0;
};

LocalApiTrust& Trust()
{
    static LocalApiTrust trust;
    return trust;
}

}  // namespace

CWebEnginePage::CWebEnginePage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
}

void CWebEnginePage::SetLocalApiCertificate(const QByteArray& der, const QStringList& hosts, int port)
{
    Trust().der = der;
    Trust().hosts.clear();
    for (const QString& h : hosts)
        Trust().hosts << h.toLower();
    Trust().port = port;
}

bool CWebEnginePage::IsLocalApiCertificate(const QUrl& url, const QByteArray& der)
{
    const LocalApiTrust& t = Trust();
    if (t.der.isEmpty() || der != t.der || url.scheme() != QLatin1String("https"))
        return false;
    return url.port(443) == t.port && t.hosts.contains(url.host().toLower());
}

void CWebEnginePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                              int, const QString&)
{
    qDebug() << "javaScriptConsoleMessage:" << message;
}

bool CWebEnginePage::certificateError(const QWebEngineCertificateError& error)
{
    // The client trusts the key it made for its own API, nothing wider; any
    // other error fails the load.
    const QList<QSslCertificate> chain = error.certificateChain();
    if (chain.isEmpty())
        return false;
    return IsLocalApiCertificate(error.url(), chain.first().toDer());
}
