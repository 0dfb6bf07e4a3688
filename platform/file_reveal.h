// Showing a file or folder in the desktop's file manager.
#ifndef VELBROOK_PLATFORM_FILE_REVEAL_H
#define VELBROOK_PLATFORM_FILE_REVEAL_H

#include <QString>
#include <QStringList>

#include <functional>

// Shows path: a folder is opened, a file is selected in its folder.
// -1 when the path does not exist or no file manager could be reached,
// else 0 (what the file manager then does is its own). Asks the
// org.freedesktop.FileManager1 D-Bus interface first, then starts
// "xdg-open" on the folder with an argument vector (never a shell).
int OpenFileLocation(const QString& path);

// Replaces how a program is started (tests): gets the program and its
// arguments, answers whether it could be started. Null: the real start.
// While set, the D-Bus file manager is not asked either.
using RevealLauncher = std::function<bool(const QString& program, const QStringList& args)>;
void SetRevealLauncher(RevealLauncher launcher);

#endif
