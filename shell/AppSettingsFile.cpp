#include "shell/AppSettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>

QString AppDataFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    return folder;
}

QString AppSettingsPath()
{
    return AppDataFolder() + QLatin1Char('/') + QCoreApplication::applicationName()
           + QStringLiteral(".ini");
}

QString ServerListPath()
{
    return AppDataFolder() + QStringLiteral("/ServerConfig.xml");
}

AppSettings ReadAppSettings(const QString& path)
{
    QSettings ini(path, QSettings::IniFormat);
    AppSettings s;
    s.language = ini.value(QStringLiteral("Language"), 0).toInt();
    s.autoStart = ini.value(QStringLiteral("AutoStart"), true).toBool();
    s.miniTray = ini.value(QStringLiteral("MiniTray"), true).toBool();
    return s;
}

bool WriteAppSettings(const QString& path, const AppSettings& settings)
{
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
