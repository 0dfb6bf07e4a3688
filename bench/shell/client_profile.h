// A user of the client program of its own: every folder the program and
// its browser engine write to (home, data, settings, cache, runtime) lies
// in one temporary folder, so the user's own settings are never touched.
#ifndef VELBROOK_BENCH_SHELL_CLIENT_PROFILE_H
#define VELBROOK_BENCH_SHELL_CLIENT_PROFILE_H

#include "shell/AppSettingsFile.h"
#include "shell/ServerEntry.h"

#include <QString>
#include <QTemporaryDir>

#include <string>
#include <vector>

class ClientProfile {
public:
    // program: the client program, whose file name is its application name.
    // Looks up the settings files' paths through the shell's own path
    // functions, which read the environment: make profiles before any other
    // thread runs.
    explicit ClientProfile(const QString& program);

    bool ok() const { return m_ok; }
    // The local API's port, found free at construction: 9887 (where the
    // development page looks for it) when it is free, else another.
    int apiPort() const { return m_apiPort; }
    // The local API's generated certificate, once the client has run.
    QString certificateFile() const;

    // Saves the servers and the application settings through the shell's
    // own file classes.
    bool Write(const ServerList& servers, const AppSettings& settings) const;

    // The client's environment: this process's, with the profile's folders,
    // the transfer library's server store and the local API port.
    std::vector<std::string> Environment(const QString& store) const;

private:
    QString folder(const char* name) const { return m_root.path() + QLatin1Char('/') + QLatin1String(name); }

    QTemporaryDir m_root;
    QString m_serverList;
    QString m_appSettings;
    QString m_appData;
    int m_apiPort = 0;
    bool m_ok = false;
};

#endif
