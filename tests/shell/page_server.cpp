/*
 * Answers HTTP requests from a table of pages, on a thread the object owns. Start opens the
 * listening socket on that thread; Serve then collects a request, looks its path up and writes the
 * answer. The page table and the request log are used from both the caller's thread and the
 * server's, so m_mutex guards them.
 */
#include "page_server.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

PageServer::PageServer() = default;

PageServer::~PageServer()
{
    // The server is deleted on the thread it was made on, and the blocking call ends before that
    // thread is told to quit. Without Start there is nothing to undo.
    if (m_thread) {
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                delete m_server;
                delete m_context;
            },
            Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
}

bool PageServer::Start()
{
    m_thread = new QThread;
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    // The blocking call keeps this local alive while the other thread sets it, and m_port is set
    // before Start returns.
    bool ok = false;
    QMetaObject::invokeMethod(
        m_context,
        [this, &ok] {
            m_server = new QTcpServer;
            ok = m_server->listen(QHostAddress::LocalHost, 0);
            m_port = m_server->serverPort();
            QObject::connect(m_server, &QTcpServer::newConnection, m_server, [this] {
                while (QTcpSocket* s = m_server->nextPendingConnection())
                    Serve(s);
            });
        },
        Qt::BlockingQueuedConnection);
    return ok;
}

QString PageServer::BaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void PageServer::SetPage(const QString& path, int status, const QByteArray& html, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pages[path] = Page{status, html, delayMs};
}

QByteArray PageServer::TitledPage(const QString& title, const QByteArray& body)
{
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title.toHtmlEscaped().toUtf8()
           + "</title></head><body>" + body + "</body></html>";
}

QStringList PageServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void PageServer::Serve(QTcpSocket* socket)
{
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // A request may come in pieces: nothing is sent until the blank line ends its headers, and
        // the property stops later bytes from causing a second answer.
        if (!buffer->contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        const QList<QByteArray> line = buffer->left(buffer->indexOf("\r\n")).split(' ');
        // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1" and the path "/a".
        const QString target = QString::fromUtf8(line.value(1));
        const QString path = target.section(QLatin1Char('?'), 0, 0);
        Page page;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests << target;
            // A copy, so no lock is held during a delay; an unset path gives a default Page, 404
            // with an empty body.
            page = m_pages.value(path);
        }
        auto answer = [socket, page] {
            const QByteArray reason = page.status == 200 ? "OK" : "Status";
            socket->write("HTTP/1.1 " + QByteArray::number(page.status) + ' ' + reason
                          + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                          + QByteArray::number(page.html.size()) + "\r\nConnection: close\r\n\r\n"
                          + page.html);
            socket->disconnectFromHost();
        };
        // With the socket as context, a delayed answer is dropped if the socket is deleted first.
        if (page.delayMs > 0)
            QTimer::singleShot(page.delayMs, socket, answer);
        else
            answer();
    });
}

void PageServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}
