/*
 * Gives tests a throwaway user to run the client as, and the means to watch and stop it. A test
 * saves servers or settings under the temporary home, starts the program with Environment(), which
 * points the data folder at those same files, then polls the output. The waits run the event loop,
 * so servers living in the test's own process keep answering meanwhile.
 */
#include "client_process.h"

#include "shell/ServerListFile.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTest>

#include <csignal>

int FreePort(int preferred)
{
    QTcpServer probe;
    if (preferred > 0 && probe.listen(QHostAddress::LocalHost, static_cast<quint16>(preferred)))
        return probe.serverPort();
    // Reached with no preference or when the preferred port is taken; port 0 lets the system
    // choose.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

void ProgramOutput::Read()
{
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
}

// stream has to be this object's own out or err, since Read() appends there between polls. Text
// printed before the call counts too, as the whole output so far is searched.
bool ProgramOutput::WaitFor(const QByteArray& stream, const QByteArray& text, int ms)
{
    return QTest::qWaitFor(
        [&] {
            Read();
            return stream.contains(text);
        },
        ms);
}

bool ClientHome::SaveServers(const ServerList& list) const
{
    return QDir().mkpath(AppData()) && WriteServerListFile(AppData() + QStringLiteral("/ServerConfig.xml"), list);
}

bool ClientHome::SaveSettings(const AppSettings& settings) const
{
    return QDir().mkpath(AppData()) && WriteAppSettings(AppData() + QStringLiteral("/velbrook-client.ini"), settings);
}

QProcessEnvironment ClientHome::Environment() const
{
    const QString runtime = home.path() + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Everything the program and its libraries keep per user lands here,
    // caches included, never in the real home.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // The program is told a distance, not a port: an apiPort of 18887 gives 10000.
    env.insert(QStringLiteral("VELBROOK_API_PORT_OFFSET"), QString::number(apiPort - 8887));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("QT_XCB_GL_INTEGRATION"));
    // Nothing of the developer's shell that changes what the client trusts
    // or serves; a test that wants either sets it.
    env.remove(QStringLiteral("VELBROOK_CA_FILE"));
    env.remove(QStringLiteral("VELBROOK_DEVTOOLS"));
    return env;
}

bool TerminateAndWait(QProcess& process, int ms)
{
    if (::kill(static_cast<pid_t>(process.processId()), SIGTERM) != 0)
        return false;
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
}
