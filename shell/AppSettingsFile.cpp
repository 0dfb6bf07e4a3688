#include "shell/AppSettingsFile.h"

#include "core/base/private_files.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>

QString AppDataFolder()
{
    // Private to the user (0700): it holds the transfer history.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!folder.isEmpty())
        MakeOwnerOnlyFolder(folder);
    return folder;
}

namespace {

// A file in the data folder; empty when the system names no such folder
// (never a file in the root folder).
QString InDataFolder(const QString& name)
{
    const QString folder = AppDataFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

} // namespace

QString AppSettingsPath()
{
    return InDataFolder(QCoreApplication::applicationName() + QStringLiteral(".ini"));
}

QString ServerListPath()
{
    return InDataFolder(QStringLiteral("ServerConfig.xml"));
}

AppSettings ReadAppSettings(const QString& path)
{
    AppSettings s;
    if (path.isEmpty())
        return s;
    QSettings ini(path, QSettings::IniFormat);
    s.language = ini.value(QStringLiteral("Language"), 0).toInt();
    s.autoStart = ini.value(QStringLiteral("AutoStart"), true).toBool();
    s.miniTray = ini.value(QStringLiteral("MiniTray"), true).toBool();
    return s;
}

bool WriteAppSettings(const QString& path, const AppSettings& settings)
{
    // Owner-only before QSettings first writes it (its writes keep the mode).
    if (path.isEmpty() || !MakeOwnerOnlyFile(path))
        return false;
    QSettings ini(path, QSettings::IniFormat);
    // With atomic sync required, QSettings writes through a QSaveFile and
    // renames it over the old file: a failed write keeps the old settings.
    ini.setAtomicSyncRequired(true);
    ini.setValue(QStringLiteral("Language"), settings.language);
    ini.setValue(QStringLiteral("AutoStart"), settings.autoStart);
    ini.setValue(QStringLiteral("MiniTray"), settings.miniTray);
    ini.sync();
    return ini.status() == QSettings::NoError;
}
