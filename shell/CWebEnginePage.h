// The embedded browser's page: console messages go to the debug stream, and
// no certificate error is overridden except for one certificate, the local
// API's own, on the local API's own host and port.
#ifndef VELBROOK_SHELL_CWEBENGINEPAGE_H
#define VELBROOK_SHELL_CWEBENGINEPAGE_H

#include <QByteArray>
#include <QStringList>
#include <QWebEnginePage>

class CWebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    CWebEnginePage(QWebEngineProfile* profile, QObject* parent = nullptr);

    // The local API's certificate (DER) and where it listens: the host names
    // it answers to and its port. An empty certificate trusts nothing.
    static void SetLocalApiCertificate(const QByteArray& der, const QStringList& hosts, int port);
    // Whether a certificate met at url is exactly the local API's own.
    static bool IsLocalApiCertificate(const QUrl& url, const QByteArray& der);

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int lineNumber, const QString& sourceID) override;
    bool certificateError(const QWebEngineCertificateError& error) override;
};

#endif
