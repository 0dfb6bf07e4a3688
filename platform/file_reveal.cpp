/*
 * Tries two routes to show a path: a D-Bus call to a file manager that is already running, then
 * xdg-open as a child process. OpenFileLocation checks the path, picks the route and turns the
 * outcome into 0 or -1. A launcher set through SetRevealLauncher replaces the child process and
 * also switches the D-Bus route off; it is shared state, read and written under g_launcherMutex.
 */
#include "platform/file_reveal.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QUrl>

namespace {

QMutex g_launcherMutex;
RevealLauncher g_launcher;

const char kFileManagerService[] = "org.freedesktop.FileManager1";

bool AskFileManager(const QString& path, bool folder)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return false;
    // Only a running file manager: asking an absent one would start a
    // service activation that can take many seconds.
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(kFileManagerService);
    if (!registered.isValid() || !registered.value())
        return false;
    QDBusInterface fm(kFileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
                      kFileManagerService, bus);
    if (!fm.isValid())
        return false;
    const QStringList uris{QUrl::fromLocalFile(path).toString()};
    const QDBusMessage reply =
        fm.call(folder ? QStringLiteral("ShowFolders") : QStringLiteral("ShowItems"), uris, QString());
    // An error reply, which is also how a time-out shows up, gives false, so the caller goes on to
    // xdg-open.
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool Launch(const QString& program, const QStringList& args)
{
    RevealLauncher launcher;
    {
        // The launcher is copied under the lock and called after it is released: QMutex is not
        // recursive, so a launcher that calls SetRevealLauncher would otherwise deadlock.
        QMutexLocker locker(&g_launcherMutex);
        launcher = g_launcher;
    }
    if (launcher)
        return launcher(program, args);
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(5000))
        return false;
    // The exit code is not looked at, only whether the start worked. The wait lets the child end
    // by itself, since destroying a QProcess kills a child that still runs.
    process.waitForFinished(10000);
    return true;
}

bool HasLauncher()
{
    QMutexLocker locker(&g_launcherMutex);
    return static_cast<bool>(g_launcher);
}

}  // namespace

void SetRevealLauncher(RevealLauncher launcher)
{
    QMutexLocker locker(&g_launcherMutex);
    g_launcher = std::move(launcher);
}

int OpenFileLocation(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return -1;
    const QString absolute = info.absoluteFilePath();
    const bool folder = info.isDir();
    if (!HasLauncher() && AskFileManager(absolute, folder))
        return 0;
    // xdg-open cannot select a file: open its folder instead.
    const QString target = folder ? absolute : info.absolutePath();
    return Launch(QStringLiteral("xdg-open"), {target}) ? 0 : -1;
}
