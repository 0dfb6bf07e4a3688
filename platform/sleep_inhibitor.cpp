/*
 * Requests a login1 inhibitor lock over D-Bus and keeps the returned descriptor open for as long
 * as the lock is wanted. Take starts an asynchronous call, OnReply turns its answer into an owned
 * descriptor, and Finish logs and signals the outcome on every path. The object is idle, pending
 * (m_pending set) or holding (m_fd not negative), and Release returns it to idle.
 */
#include "platform/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDebug>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kService[] = "org.freedesktop.login1";
const char kPath[] = "/org/freedesktop/login1";
const char kInterface[] = "org.freedesktop.login1.Manager";

}  // namespace

SleepInhibitor::SleepInhibitor(QObject* parent) : QObject(parent) {}

SleepInhibitor::~SleepInhibitor()
{
    Release();
}

void SleepInhibitor::Take(const QDBusConnection& bus, const QString& who, const QString& why)
{
    if (m_pending || IsHeld())
        return;
    if (!bus.isConnected()) {
        // Here taken is emitted before Take returns, so listeners must be connected before the
        // call.
        Finish(NoBus, bus.lastError().isValid() ? bus.lastError().message()
                                                : QStringLiteral("no system bus"));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << who << why << QStringLiteral("block");
    m_pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, &SleepInhibitor::OnReply);
}

void SleepInhibitor::OnReply(QDBusPendingCallWatcher* watcher)
{
    if (watcher != m_pending)
        return;
    // Cleared before Finish, so a slot that hears of a failure can call Take again. The watcher is
    // still emitting its signal, hence deleteLater instead of delete.
    m_pending = nullptr;
    watcher->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
    if (reply.isError()) {
        Finish(Refused, reply.error().name());
        return;
    }
    // This object closes its own descriptor when it goes out of scope, which would end the lock if
    // no duplicate were made.
    const QDBusUnixFileDescriptor lock = reply.value();
    // Our own copy, closed on exec: a child that outlives the client must
    // not keep the machine awake.
    const int fd = lock.isValid() ? fcntl(lock.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        Finish(NoDescriptor, QStringLiteral("the answer holds no descriptor"));
        return;
    }
    // Stored before Finish, so a slot connected to taken already finds IsHeld() true.
    m_fd = fd;
    Finish(Held, QString());
}

void SleepInhibitor::Finish(int result, const QString& reason)
{
    if (reason.isEmpty())
        qDebug().noquote() << "Power Management set:" << result;
    else
        qDebug().noquote() << "Power Management set:" << result << "(" + reason + ")";
    emit taken(result);
}

void SleepInhibitor::Release()
{
    // A deleted watcher reports nothing: a late answer is never taken.
    delete m_pending;
    m_pending = nullptr;
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}
