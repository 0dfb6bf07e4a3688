// The application data folder holds the user's transfer history, settings,
// logs and the local API's key: it and everything the client writes into
// it are private to the user, whatever the umask.
#ifndef VELBROOK_CORE_PRIVATE_FILES_H
#define VELBROOK_CORE_PRIVATE_FILES_H

#include <QString>

// The application data folder (QStandardPaths::AppDataLocation), or with
// sub a folder below it ("msg", "u1/data/4"), made when missing and set
// to 0700, every level made on the way 0700 as well. Empty when the system
// names no data folder or the folder cannot be made; sub is a relative
// path of the caller's, never outside input.
QString PrivateDataFolder(const QString& sub = QString());

// Makes path (and the levels that are missing on the way) a folder of mode
// 0700. Existing levels above it keep their modes. false when it cannot.
bool MakeOwnerOnlyFolder(const QString& path);

// Makes path an owner-only file (0600): created empty when missing, its
// mode set when it has another one; anything but a regular file (after
// links) is refused. Called
// before a file is first written, so that what opens it afterwards (SQLite,
// QSettings, QSaveFile, stdio) keeps the mode. false when it cannot.
bool MakeOwnerOnlyFile(const QString& path);

#endif
