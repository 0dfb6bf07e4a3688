// What the gate thread does to a gate's files after their upload: keep,
// delete, or move into "Sent"; and the removals that go with it. Every
// change goes through the file-operation seam; paths are cleaned before
// any prefix test, and links are removed, never followed.
#include "HGateWorkThread.h"

#include <QDir>
#include <QFileInfo>

#include "DataManager.h"
#include "GateFileOps.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "GateRecords.h"

namespace {

const QString kSent = QStringLiteral("Sent");
const QString kDSStore = QStringLiteral(".DS_Store");
constexpr int kTopDirRemoveAttempts = 3;

// dest, or the first free "name (n).suffix" beside it.
QString FreeName(const QString& dest)
{
    if (!Lexists(dest))
        return dest;
    const QFileInfo info(dest);
    const QString base = info.path() + QLatin1Char('/') + info.completeBaseName();
    const QString suffix = info.suffix();
    for (int n = 2;; ++n) {
        QString name = base + QStringLiteral(" (%1)").arg(n);
        if (!suffix.isEmpty())
            name += QLatin1Char('.') + suffix;
        if (!Lexists(name))
            return name;
    }
}

// The file is still what was packaged: a plain file with the row's size
// and modification time.
bool StillAsSent(const QString& path, const TGFile& row)
{
    if (QFileInfo(path).isSymLink())
        return false;
    unsigned long long size = 0;
    qint64 modified = 0;
    return GetFileSizeAndTime(path, &size, &modified) == 0 && size == row.tgfsize &&
           modified == row.lastModifiedTime;
}

// Removes a folder tree. With onlyLeftovers, files other than ".DS_Store"
// stay (one that arrived after the count is never lost).
bool RemoveTree(GateFileOps& ops, const QString& path, bool onlyLeftovers)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isDir())
        return (onlyLeftovers && !info.isSymLink() && info.fileName() != kDSStore) ? false : ops.Remove(path);
    bool ok = true;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& e : entries)
        ok = RemoveTree(ops, e.absoluteFilePath(), onlyLeftovers) && ok;
    return ops.RemoveDir(path) && ok;
}

}  // namespace

HGateWorkThread::RowAfterUpload HGateWorkThread::DisposeUploaded(quint8 option, const TGFile& row)
{
    if (option != TG_UPLOADED_DELETE && option != TG_UPLOADED_MOVE_TO_SENT)
        return RowAfterUpload::Keep;
    const QString gate = QDir::cleanPath(row.tgPath);
    const QString path = QDir::cleanPath(row.tgfpath_Abs);
    if (path == gate || !PathIsInGate(path, gate))
        return RowAfterUpload::Keep;
    const bool folder = row.tgftype == TG_ENTRY_FOLDER;
    // Not what was sent: the file stays, and without its row it is found
    // and sent again.
    auto keptIfChanged = [&] {
        if (folder || StillAsSent(path, row))
            return RowAfterUpload::Keep;
        if (!Lexists(path))
            return RowAfterUpload::Delete;
        LogInfo(gate, QStringLiteral("[Move2Sent] ") + path + QStringLiteral(" changed after packaging, kept"));
        return RowAfterUpload::DeleteAndRescan;
    };
    const RowAfterUpload changed = keptIfChanged();
    if (changed != RowAfterUpload::Keep)
        return changed;
    if (option == TG_UPLOADED_DELETE) {
        if (folder) {
            // The row stays, so the folder is not sent again.
            if (!QFileInfo(path).isSymLink() && IsEmptyDir(path))
                Ops().RemoveDir(path);
            return RowAfterUpload::Keep;
        }
        if (!RemoveGateFile(gate, path))
            return RowAfterUpload::Keep;
        removeTgTopDir(path, gate);
        return RowAfterUpload::Delete;
    }
    if (Move2Sent(gate, path, row.tgftype)) {
        removeTgTopDir(path, gate);
        return RowAfterUpload::Delete;
    }
    // Changed while it was copied: sent again. Otherwise the row stays
    // with state 2: the entry is not sent again.
    return keptIfChanged();
}

bool HGateWorkThread::Move2Sent(const QString& tgPath, const QString& path, int type)
{
    const QString gate = QDir::cleanPath(tgPath);
    const QString src = QDir::cleanPath(path);
    const QString prefix = AddSuffix(gate);
    const QString sentRoot = prefix + kSent;
    if (!src.startsWith(prefix) || !QFileInfo(gate).isDir() || PathIsInGate(src, sentRoot))
        return false;
    const QString dest = sentRoot + QLatin1Char('/') + src.mid(prefix.size());
    const QFileInfo info(src);

    auto pruneParents = [&] {
        for (QString dir = info.path(); dir.startsWith(prefix) && IsEmptyDir(dir); dir = QFileInfo(dir).path()) {
            if (!Ops().RemoveDir(dir))
                break;
        }
    };

    if (type == TG_ENTRY_FOLDER) {
        if (!QDir().mkpath(dest))
            return false;
        if (info.isSymLink() || !IsEmptyDir(src))
            return !info.isSymLink();  // gone, or it holds new entries of its own now
        if (!Ops().RemoveDir(src))
            return false;
        pruneParents();
        return true;
    }
    if (info.isSymLink())
        return false;
    if (!info.exists())
        return true;
    const QString parent = QFileInfo(dest).path();
    QString target;
    if (QDir().mkpath(parent))
        target = FreeName(dest);
    if (target.isEmpty() || !QFileInfo(parent).isDir()) {
        LogError(gate, QStringLiteral("[Move2Sent] copy ") + src + QStringLiteral(" failed"));
        return false;
    }
    if (!Ops().Rename(src, target)) {
        // Another file system below the gate: copy, then remove, but only
        // while the file is what was copied (a copy takes time).
        unsigned long long sizeBefore = 0;
        qint64 modifiedBefore = 0;
        const bool statted = GetFileSizeAndTime(src, &sizeBefore, &modifiedBefore) == 0;
        if (!statted || !Ops().Copy(src, target)) {
            LogError(gate, QStringLiteral("[Move2Sent] copy ") + src + QStringLiteral(" failed"));
            return false;
        }
        unsigned long long sizeAfter = 0;
        qint64 modifiedAfter = 0;
        if (GetFileSizeAndTime(src, &sizeAfter, &modifiedAfter) != 0 || sizeAfter != sizeBefore ||
            modifiedAfter != modifiedBefore) {
            Ops().Remove(target);
            return false;
        }
        if (!RemoveGateFile(gate, src))
            return false;
    }
    pruneParents();
    return true;
}

bool HGateWorkThread::RemoveGateFile(const QString& tgPath, const QString& path)
{
    if (Ops().Remove(path) || !Lexists(path))
        return true;
    const QFileInfo info(path);
    if (!info.isSymLink()) {
        Ops().SetPermissions(path, info.permissions() | QFileDevice::WriteOwner);
        if (Ops().Remove(path) || !Lexists(path))
            return true;
    }
    const QString line = QStringLiteral("[Move2Sent] remove file ") + path + QStringLiteral(" failed");
    LogError(tgPath, line);
    if (recursiveRemoveReadOnlyDirFile(tgPath, path, path))
        return true;
    LogError(tgPath, line);
    return false;
}

bool HGateWorkThread::recursiveRemoveReadOnlyDirFile(const QString& topDir, const QString& nowDir,
                                                      const QString& endFile)
{
    const QString top = QDir::cleanPath(topDir);
    const QString now = QDir::cleanPath(nowDir);
    // Never the gate folder, never above it.
    if (!now.startsWith(AddSuffix(top)) || !Lexists(endFile))
        return false;
    const QFileInfo info(now);
    if (Ops().IsWritable(now))
        return recursiveRemoveReadOnlyDirFile(top, info.path(), endFile);
    Ops().SetPermissions(now, info.permissions() | QFileDevice::WriteOwner);
    if (!Lexists(endFile))
        return false;
    if (Ops().Remove(endFile))
        return true;
    return recursiveRemoveReadOnlyDirFile(top, info.path(), endFile);
}

void HGateWorkThread::getDirFileNumbers(const QString& dir, int& count)
{
    const QFileInfoList entries = QDir(dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& e : entries) {
        if (e.isDir())
            getDirFileNumbers(e.absoluteFilePath(), count);
        else if (e.fileName() != kDSStore)
            ++count;
    }
}

void HGateWorkThread::removeTgTopDir(const QString& path, const QString& tgPath)
{
    const QString gate = QDir::cleanPath(tgPath);
    const QString p = QDir::cleanPath(path);
    const QString prefix = AddSuffix(gate);
    if (p == gate || !p.startsWith(prefix))
        return;
    const QString first = p.mid(prefix.size()).section(QLatin1Char('/'), 0, 0);
    if (first.isEmpty() || first == QLatin1String(".tg") || first == kSent)
        return;
    const QString top = prefix + first;
    const QFileInfo info(top);
    if (info.isSymLink() || !info.isDir())
        return;
    int files = 0;
    getDirFileNumbers(top, files);
    if (files != 0)
        return;
    for (int i = 0; i < kTopDirRemoveAttempts; ++i) {
        if (RemoveTree(Ops(), top, true) || !Lexists(top))
            return;
    }
}

bool HGateWorkThread::removeDirAndSubDirs(const QString& path)
{
    return RemoveTree(Ops(), QDir::cleanPath(path), false);
}
