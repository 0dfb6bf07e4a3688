#include "client_profile.h"

#include "shell/ServerListFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

constexpr int kPagePort = 9887;  // the local API port the page calls unless told otherwise

// port when nobody listens on it now, else a free one the kernel picks.
int FreeLoopbackPort(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        a.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return 0;
        }
    }
    socklen_t length = sizeof a;
    const int bound = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? ntohs(a.sin_port) : 0;
    ::close(fd);
    return bound;
}

// What this process's environment must not hand on: what the profile sets
// itself, this process's own display settings, and what would change what
// the client trusts or serves.
bool Replaced(const std::string& entry)
{
    static const char* const names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                        "XDG_RUNTIME_DIR", "HALVOKIT_STORE", "VELBROOK_API_PORT_OFFSET",
                                        "QT_QPA_PLATFORM", "QT_XCB_GL_INTEGRATION", "VELBROOK_CA_FILE",
                                        "VELBROOK_DEVTOOLS"};
    for (const char* name : names) {
        const size_t n = std::strlen(name);
        if (entry.compare(0, n, name) == 0 && entry.size() > n && entry[n] == '=')
            return true;
    }
    return false;
}

}  // namespace

ClientProfile::ClientProfile(const QString& program)
{
    if (!m_root.isValid())
        return;
    for (const char* name : {"home", "data", "config", "cache", "run"})
        QDir().mkpath(folder(name));
    QFile::setPermissions(folder("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The client's paths as the shell names them, seen with its application
    // name and this profile's data home.
    const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
    const bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    const QString oldName = QCoreApplication::applicationName();
    qputenv("XDG_DATA_HOME", folder("data").toUtf8());
    QCoreApplication::setApplicationName(QFileInfo(program).fileName());
    m_appData = AppDataFolder();
    m_serverList = ServerListPath();
    m_appSettings = AppSettingsPath();
    QCoreApplication::setApplicationName(oldName);
    if (hadDataHome)
        qputenv("XDG_DATA_HOME", oldDataHome);
    else
        qunsetenv("XDG_DATA_HOME");

    // The development page calls the local API on its usual port; when that
    // is taken (a client of the user's runs) the page shows no answer, and
    // the client under measurement gets another port.
    m_apiPort = FreeLoopbackPort(kPagePort);
    m_ok = !m_serverList.isEmpty() && m_appData.startsWith(m_root.path()) && m_apiPort > 8887;
}

QString ClientProfile::certificateFile() const
{
    return m_appData + QStringLiteral("/localhost.crt");
}

bool ClientProfile::Write(const ServerList& servers, const AppSettings& settings) const
{
    return m_ok && WriteServerListFile(m_serverList, servers) && WriteAppSettings(m_appSettings, settings);
}

std::vector<std::string> ClientProfile::Environment(const QString& store) const
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!Replaced(*e))
            env.emplace_back(*e);
    }
    auto set = [&](const char* name, const QString& value) {
        env.push_back(std::string(name) + "=" + value.toStdString());
    };
    set("HOME", folder("home"));
    set("XDG_DATA_HOME", folder("data"));
    set("XDG_CONFIG_HOME", folder("config"));
    set("XDG_CACHE_HOME", folder("cache"));
    set("XDG_RUNTIME_DIR", folder("run"));
    set("HALVOKIT_STORE", store);
    set("VELBROOK_API_PORT_OFFSET", QString::number(m_apiPort - 8887));
    set("QT_QPA_PLATFORM", QStringLiteral("xcb"));
    return env;
}
