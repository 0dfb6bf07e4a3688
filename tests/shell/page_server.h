// A loopback web server for the embedded browser's tests: plain HTTP on
// 127.0.0.1, one answer per connection, pages set per path, on a thread of
// its own so that tests may block their own event loop.
#ifndef VELBROOK_TESTS_SHELL_PAGE_SERVER_H
#define VELBROOK_TESTS_SHELL_PAGE_SERVER_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class QObject;
class QThread;
class QTcpServer;

class PageServer {
public:
    PageServer();
    ~PageServer();

    bool Start();
    int Port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    QString BaseUrl() const;

    // The answer for a path (without query); unknown paths get 404.
    void SetPage(const QString& path, int status, const QByteArray& html, int delayMs = 0);
    // A page whose title is the given text.
    static QByteArray TitledPage(const QString& title, const QByteArray& body = {});

    // Request targets (path with query), in arrival order.
    QStringList Requests() const;
    void ClearRequests();

private:
    struct Page {
        int status = 404;
        QByteArray html;
        int delayMs = 0;
    };
    void Serve(class QTcpSocket* socket);

    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;  // lives on m_thread
    QTcpServer* m_server = nullptr;
    int m_port = 0;
    mutable std::mutex m_mutex;
    QMap<QString, Page> m_pages;
    QStringList m_requests;
};

#endif
