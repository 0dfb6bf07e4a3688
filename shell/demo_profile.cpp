// velbrook-demo-profile: a profile of its own for a demo or test run of the
// client, so the user's own settings are never touched. It writes the
// client's files with the client's own code (saved servers, application
// settings, transfer preferences) and prints the environment that points
// the client at the profile, one NAME=VALUE line each.
//
//   velbrook-demo-profile --profile DIR --server URL [--name NAME] [--download-dir DIR]
//
// Layout: DIR itself (HOME), DIR/data (XDG_DATA_HOME, the client's data
// folder below it), DIR/config, DIR/cache, DIR/run (XDG_RUNTIME_DIR) and,
// unless another is given, DIR/Downloads as the download folder. The server
// becomes the default saved server (other saved servers stay, no longer
// default); run again, it changes nothing else.
#include "core/base/preferences.h"
#include "shell/AppSettingsFile.h"
#include "shell/ServerListFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>

namespace {

const char kUsage[] =
    "usage: velbrook-demo-profile --profile DIR --server URL [--name NAME] [--download-dir DIR]\n";

int Fail(const QString& why)
{
    std::fprintf(stderr, "velbrook-demo-profile: %s\n", qPrintable(why));
    return 1;
}

struct Args {
    QString profile, server, name = QStringLiteral("Development server"), downloadDir;
};

bool ParseArgs(int argc, char** argv, Args* a)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (arg == "--profile")
            a->profile = value;
        else if (arg == "--server")
            a->server = value;
        else if (arg == "--name")
            a->name = value;
        else if (arg == "--download-dir")
            a->downloadDir = value;
        else
            return false;
    }
    return !a->profile.isEmpty() && !a->server.isEmpty() && !a->name.isEmpty();
}

// The page's origin must equal a saved server's URL as written, so only a
// bare origin is taken.
bool IsBareOrigin(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty() && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
           url.userInfo().isEmpty() && url.toString() == text;
}

bool MakeFolder(const QString& path, bool privateToUser)
{
    if (!QDir().mkpath(path))
        return false;
    return !privateToUser ||
           QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace

int main(int argc, char** argv)
{
    Args a;
    if (!ParseArgs(argc, argv, &a)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!IsBareOrigin(a.server))
        return Fail(QStringLiteral("--server must be scheme://host[:port] with nothing after it"));

    const QString root = QFileInfo(a.profile).absoluteFilePath();
    // HOME too: the browser engine and libraries keep files of their own
    // there, which must not land in the user's home either.
    const QStringList env = {
        QStringLiteral("HOME=") + root,
        QStringLiteral("XDG_DATA_HOME=") + root + QStringLiteral("/data"),
        QStringLiteral("XDG_CONFIG_HOME=") + root + QStringLiteral("/config"),
        QStringLiteral("XDG_CACHE_HOME=") + root + QStringLiteral("/cache"),
        QStringLiteral("XDG_RUNTIME_DIR=") + root + QStringLiteral("/run"),
    };
    // HOME first: the profile folder itself is made private here.
    for (const QString& line : env) {
        const int eq = line.indexOf(QLatin1Char('='));
        const QString folder = line.mid(eq + 1);
        if (!MakeFolder(folder, true))
            return Fail(QStringLiteral("cannot create ") + folder);
        // Before the application object: the standard paths follow these.
        qputenv(line.left(eq).toLatin1().constData(), QFile::encodeName(folder));
    }
    const QString downloads = a.downloadDir.isEmpty() ? root + QStringLiteral("/Downloads")
                                                      : QFileInfo(a.downloadDir).absoluteFilePath();
    if (!MakeFolder(downloads, false))
        return Fail(QStringLiteral("cannot create ") + downloads);

    QCoreApplication app(argc, argv);
    // The client's name, so the files land in its data folder.
    QCoreApplication::setApplicationName(QStringLiteral("velbrook-client"));
    if (AppDataFolder().isEmpty())
        return Fail(QStringLiteral("no data folder"));

    ServerList servers;
    const QString listPath = ServerListPath();
    if (QFile::exists(listPath) && ReadServerListFile(listPath, servers) != 0)
        return Fail(listPath + QStringLiteral(" is not readable; left as it is"));
    for (ServerEntry& e : servers)
        e.isDefault = false;
    const int at = FindServerByUrl(servers, a.server);
    if (at >= 0)
        servers.remove(at);
    servers.prepend(ServerEntry{a.name, a.server, true});
    if (!WriteServerListFile(listPath, servers))
        return Fail(QStringLiteral("cannot write ") + listPath);

    const QString settingsPath = AppSettingsPath();
    if (!QFile::exists(settingsPath) && !WriteAppSettings(settingsPath, AppSettings{}))
        return Fail(QStringLiteral("cannot write ") + settingsPath);

    PreferencesWrite prefs;
    prefs.Set(PrefKey::DownloadDir, downloads);
    if (!prefs.Commit())
        return Fail(QStringLiteral("cannot write ") + PreferencesPath());

    for (const QString& line : env)
        std::printf("%s\n", qPrintable(line));
    return 0;
}
