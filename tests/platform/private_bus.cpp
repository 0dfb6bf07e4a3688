/*
 * Runs a dbus-daemon as a child process for a test. Start writes a configuration that puts the
 * socket into the object's temporary folder, launches the daemon with it and keeps the address
 * read from its output. The destructor stops the daemon before the members go, so the folder
 * outlives its user.
 */
#include "private_bus.h"

#include <QDeadlineTimer>
#include <QFile>

namespace {

// Everyone on this bus may own any name and call anything: it is the
// test's alone.
const char kConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

bool PrivateBus::Start()
{
    if (!m_dir.isValid())
        return false;
    const QString configPath = m_dir.path() + QStringLiteral("/bus.conf");
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(QString::fromLatin1(kConfig).arg(m_dir.path()).toUtf8()) < 0)
        return false;
    // Closing flushes the buffered text, which the daemon is about to read.
    config.close();
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With --nofork the daemon stays the process QProcess started, so terminate() and kill() reach
    // it. Descriptor 1 is the standard output read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(20000))
        return false;
    // The daemon prints its address once it listens.
    const QDeadlineTimer deadline(30000);
    // A read may bring only part of the line, so this waits until a whole one is there. The 30
    // seconds cover all rounds together.
    while (!m_daemon.canReadLine()) {
        if (deadline.hasExpired() || !m_daemon.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

PrivateBus::~PrivateBus()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(10000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(10000);
    }
}
