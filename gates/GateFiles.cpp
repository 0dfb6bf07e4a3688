/*
 * Builds the fixed paths below a gate folder by text alone, and answers questions about files and
 * folders by reading the disk, with nothing remembered between calls. The listing and the
 * recursive removal both walk a tree folder by folder and pass over symbolic links, so neither
 * walk leaves the folder it was given through one.
 */
#include "GateFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sys/stat.h>

namespace {

const QString kConfigFolder = QStringLiteral(".tg");
const QString kSentFolder = QStringLiteral("Sent");
const QString kDesktopIni = QStringLiteral("desktop.ini");
const QString kDSStore = QStringLiteral(".DS_Store");

// Up to limit names of the folder's files and folders, hidden ones
// included, links not; unsorted, so that a test for emptiness reads no
// more of a big folder than it needs.
QStringList FirstEntryNames(const QString& path, int limit)
{
    QStringList names;
    QDirIterator it(path, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    while (names.size() < limit && it.hasNext()) {
        it.next();
        names.append(it.fileName());
    }
    return names;
}

} // namespace

QDir::SortFlags SortFlagsFor(int sortType)
{
    switch (sortType) {
    case 1:
        return QDir::Time;
    case 2:
        return QDir::Size;
    case 128:
        return QDir::Type;
    default:
        return QDir::Name;
    }
}

QString AddSuffix(const QString& path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QString RemoveSuffix(const QString& path)
{
    // Counts back over the slashes and cuts once: for "/a/b//" n goes from 6 to 4, leaving "/a/b".
    int n = path.size();
    while (n > 0 && path.at(n - 1) == QLatin1Char('/'))
        --n;
    return path.left(n);
}

QString GateConfigDir(const QString& tgPath)
{
    return AddSuffix(tgPath) + kConfigFolder;
}

QString GateBaseFilePath(const QString& tgPath)
{
    return AddSuffix(GateConfigDir(tgPath)) + QStringLiteral("tgbase.dat");
}

QString GateFileDbPath(const QString& tgPath)
{
    return AddSuffix(GateConfigDir(tgPath)) + QStringLiteral("tgfile.db");
}

QString GateLogDir(const QString& tgPath)
{
    return AddSuffix(GateConfigDir(tgPath)) + QStringLiteral("tglog");
}

bool PathIsInGate(const QString& path, const QString& tgPath)
{
    // The added slash keeps a sibling out: "/g/ab" begins with "/g/a" but not with "/g/a/". Only
    // text is compared, so ".." and links are not resolved.
    return path == tgPath || path.startsWith(AddSuffix(tgPath));
}

bool Lexists(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows a link and is false when its target is gone; isSymLink() catches that case.
    return info.exists() || info.isSymLink();
}

bool IsGateFolder(const QString& path)
{
    return QFileInfo::exists(GateBaseFilePath(path));
}

bool IsEmptyDir(const QString& path)
{
    // A missing folder also yields no names, so without this test it would pass for an empty one.
    if (!QDir(path).exists())
        return false;
    return FirstEntryNames(path, 1).isEmpty();
}

bool IsEmptyDirIngoreDSStore(const QString& path)
{
    if (!QDir(path).exists())
        return false;
    // Two names are enough: a second one already proves that the folder holds more than the
    // ignored file.
    const QStringList names = FirstEntryNames(path, 2);
    return names.isEmpty() || (names.size() == 1 && names.first() == kDSStore);
}

void RemovefilesInDir(const QString& path)
{
    QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& e : entries) {
        if (e.isDir())
            RemovefilesInDir(e.absoluteFilePath());
        else
            QFile::remove(e.absoluteFilePath());
    }
    // rmdir takes only an empty folder, so it runs after the contents; anything left inside also
    // keeps every folder above it.
    QDir().rmdir(path);
}

void GetFilesInDir(const QString& dir, int sortType, bool showHidden, QList<QFileInfo>& out)
{
    // The starting folder is not itself tested for being a gate, so a gate can be listed from its
    // own root.
    QDir d(dir);
    if (!d.exists())
        return;
    const QDir::SortFlags sort = SortFlagsFor(sortType);
    const QDir::Filters hidden = showHidden ? QDir::Hidden : QDir::Filters();

    // Files and folders are read separately to put the files first. The order holds within one
    // folder, not across the whole list.
    const QFileInfoList files = d.entryInfoList(QDir::Files | QDir::NoSymLinks | hidden, sort);
    for (const QFileInfo& f : files) {
        if (f.fileName() != kDesktopIni)
            out.append(f);
    }

    const QFileInfoList folders = d.entryInfoList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | hidden, sort);
    for (const QFileInfo& f : folders) {
        const QString name = f.fileName();
        if (name == kConfigFolder || name == kSentFolder)
            continue;
        const QString path = f.absoluteFilePath();
        // A gate inside this gate owns its own files.
        if (IsGateFolder(path))
            continue;
        out.append(f);
        GetFilesInDir(path, sortType, showHidden, out);
    }
}

int GetFileSize(const QString& path, unsigned long long* size)
{
    return GetFileSizeAndTime(path, size, nullptr);
}

int GetFileSizeAndTime(const QString& path, unsigned long long* size, qint64* modifiedMs)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    if (size != nullptr)
        *size = static_cast<unsigned long long>(st.st_size);
    // Whole milliseconds, the rest cut off: 5 s and 1999999 ns give 5001.
    if (modifiedMs != nullptr)
        *modifiedMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return 0;
}

// Paths are compared as text, so path must be absolute and written as the entries give it. An
// entry of the other type does not match.
bool FileIsRemoved(const QString& path, bool isDir, const QList<QFileInfo>& entries)
{
    for (const QFileInfo& e : entries) {
        const QString abs = e.absoluteFilePath();
        if (e.isDir()) {
            // Emptiness is read from the disk now, not from the entry, so a folder filled since
            // the listing counts as removed.
            if (isDir && abs == path && IsEmptyDir(abs))
                return false;
        } else if (!isDir && abs == path) {
            return false;
        }
    }
    return true;
}
