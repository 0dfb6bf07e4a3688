/*
 * Uses a file lock to decide which process is the running instance, and a local socket to carry
 * one message to it from a later launch. The message is one line of UTF-8, answered with a single
 * byte once it has been handed to the application. ForwardToRunning blocks in the new process,
 * while the receiving slots run from the event loop of the process that called Listen.
 */
#include "platform/single_instance.h"

#include "platform/launch_events.h"
#include "platform/local_socket_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A launch argument is a path or a URL; anything longer is not one of ours.
constexpr qint64 kMaxMessage = 64 * 1024;
const char kAck = '1';

} // namespace

bool PeerUid(int fd, uid_t* uid)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    *uid = cred.uid;
    return true;
}

SingleInstance::SingleInstance(const QString& folder, const QString& name, QObject* parent)
    : QObject(parent), m_folder(folder), m_path(folder + QLatin1Char('/') + name),
      m_peerUid(geteuid())
{
}

SingleInstance::~SingleInstance()
{
    // The server closes while the lock is still held, so a successor cannot start replacing the
    // socket before this instance has stopped listening.
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        close(m_lockFd);
}

QString SingleInstance::DefaultFolder()
{
    return QString::fromStdString(
        vbplatform::PrivateSocketDirFor(std::getenv("XDG_RUNTIME_DIR"), geteuid()));
}

bool SingleInstance::EnsurePrivateFolder(const QString& folder)
{
    return vbplatform::EnsurePrivateDir(QFile::encodeName(folder).toStdString()) == 0;
}

bool SingleInstance::ForwardToRunning(const QString& document, int timeoutMs)
{
    if (!EnsurePrivateFolder(m_folder))
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_path);
    // The time-out applies to connecting, writing and waiting for the answer separately, so 30000
    // can add up to about 90 seconds.
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(document.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance answers once it has taken the message.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && ack == kAck;
}

bool SingleInstance::Listen()
{
    // A repeated call reports how the first attempt ended and does not listen again.
    if (m_server)
        return m_server->isListening();
    if (!EnsurePrivateFolder(m_folder))
        return false;
    // The running instance holds a lock beside its socket for its whole
    // life; without the lock any socket file there is left from one that
    // died. (Listening alone would not tell: Qt replaces a socket file.)
    const QByteArray lockPath = QFile::encodeName(m_path + QStringLiteral(".lock"));
    m_lockFd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0)
        return false;
    // LOCK_NB makes a held lock fail at once instead of waiting for the other instance to exit.
    // Resetting the descriptor lets a later call try again and keeps the destructor from closing
    // it twice.
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        close(m_lockFd);
        m_lockFd = -1;
        return false;
    }
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return m_server->listen(m_path);
}

void SingleInstance::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied here.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        uid_t uid = 0;
        if (!PeerUid(static_cast<int>(socket->socketDescriptor()), &uid) || uid != m_peerUid) {
            socket->abort();
            socket->deleteLater();
            emit refused();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // Bytes that came in before readyRead was connected would otherwise wait for a signal that
        // has already passed.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void SingleInstance::onReadable(QLocalSocket* socket)
{
    // A message may arrive in pieces. An unfinished line stays buffered until more bytes come, and
    // is dropped once it exceeds 65536 bytes without a newline.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessage) {
            socket->abort();
            emit refused();
        }
        return;
    }
    QByteArray line = socket->readLine(kMaxMessage + 1);
    // Removes the newline that ends the message. A launch without a document sends just "\n",
    // which becomes empty here and leads to an activation alone.
    line.chop(1);
    const QString document = QString::fromUtf8(line);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (!document.isEmpty())
            QCoreApplication::postEvent(app, MakeFileOpenEvent(document));
        PostLaunchActivation(app);
    }
    // The answer follows the posting, so a launch that reads it can exit knowing its document was
    // taken.
    socket->write(&kAck, 1);
    socket->flush();
    socket->disconnectFromServer();
    emit forwarded(document);
}
