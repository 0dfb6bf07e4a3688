// The application INI (three user-interface settings) and the folder that
// holds it and ServerConfig.xml.
#ifndef VELBROOK_SHELL_APPSETTINGSFILE_H
#define VELBROOK_SHELL_APPSETTINGSFILE_H

#include <QString>

struct AppSettings {
    int language = 0;      // 0: English, the only language applied
    bool autoStart = true; // kept and written back; nothing acts on it
    bool miniTray = true;  // kept and written back; nothing acts on it
};

// The writable application data folder, created with its parents when
// missing (on a fresh home even the parent folders may not exist), and
// private to the user (0700).
QString AppDataFolder();

// <AppDataFolder>/<application name>.ini and <AppDataFolder>/ServerConfig.xml;
// empty when there is no data folder.
QString AppSettingsPath();
QString ServerListPath();

// A missing file or key (or an empty path) gives the defaults.
AppSettings ReadAppSettings(const QString& path);

// Writes all three keys; false when the file could not be written.
bool WriteAppSettings(const QString& path, const AppSettings& settings);

#endif
