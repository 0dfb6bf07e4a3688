/*
 * Creates folders and files with owner-only modes and tightens the modes of existing ones.
 * PrivateDataFolder passes the data folder, then the folder below it, through MakeOwnerOnlyFolder;
 * MakeOwnerOnlyFile does the same job for a single file.
 */
#include "core/base/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool MakeOwnerOnlyFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The missing levels, deepest first.
    QStringList missing;
    // Climbs until a level exists. With /a present, /a/b/c yields the list /a/b, /a/b/c, so each
    // parent is made before its child.
    for (QString level = clean; !QFileInfo::exists(level); level = QFileInfo(level).path()) {
        missing.prepend(level);
        // The root is its own parent; without this stop the climb could not end.
        if (level == QFileInfo(level).path())
            break;
    }
    for (const QString& level : missing) {
        // EEXIST passes because another process may have made the level meanwhile; the stat below
        // still demands a folder.
        if (::mkdir(QFile::encodeName(level).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray p = QFile::encodeName(clean);
    struct stat st;
    if (::stat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return (st.st_mode & 07777) == 0700 || ::chmod(p.constData(), 0700) == 0;
}

QString PrivateDataFolder(const QString& sub)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty() || !MakeOwnerOnlyFolder(data))
        return QString();
    if (sub.isEmpty())
        return data;
    const QString folder = data + QLatin1Char('/') + sub;
    return MakeOwnerOnlyFolder(folder) ? folder : QString();
}

bool MakeOwnerOnlyFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    // (A link is followed: in the user's own private folder only the user
    // can have placed it. Non-blocking: a FIFO there is refused, not waited on.)
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    // Checks the opened descriptor, so the mode change hits the very file that was examined.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_mode & 07777) != 0600)
        ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}
