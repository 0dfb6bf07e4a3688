// Starting the client program the way a user starts it, for tests: a fresh
// user of its own (home, XDG folders, runtime folder, local API port) and
// the program's output, read beside the event loop.
#ifndef VELBROOK_TESTS_SHELL_CLIENT_PROCESS_H
#define VELBROOK_TESTS_SHELL_CLIENT_PROCESS_H

#include "shell/AppSettingsFile.h"
#include "shell/ServerEntry.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <string>

// A port nobody listens on right now: preferred when it is free, else one
// the system picks (0 when none could be found).
int FreePort(int preferred = 0);

// What a program printed so far, gathered without blocking the event loop.
struct ProgramOutput {
    QProcess& process;
    QByteArray out;
    QByteArray err;
    void Read();
    bool WaitFor(const QByteArray& stream, const QByteArray& text, int ms);
    bool WaitForOut(const QByteArray& text, int ms) { return WaitFor(out, text, ms); }
    bool WaitForErr(const QByteArray& text, int ms) { return WaitFor(err, text, ms); }
};

// A fresh user for one run of the client: its folders, its saved servers,
// its local API port and the environment the program starts with.
struct ClientHome {
    QTemporaryDir home;
    int apiPort = FreePort();

    QString AppData() const { return home.path() + QStringLiteral("/data/velbrook-client"); }
    std::string CertificateFile() const { return (AppData() + QStringLiteral("/localhost.crt")).toStdString(); }
    bool SaveServers(const ServerList& list) const;
    bool SaveSettings(const AppSettings& settings) const;
    QProcessEnvironment Environment() const;
};

// Sends SIGTERM and waits for the program to end; false when it did not.
bool TerminateAndWait(QProcess& process, int ms = 20000);

#endif
