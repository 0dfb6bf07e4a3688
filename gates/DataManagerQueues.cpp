// The registry's watched paths, change queues and the wrappers of the
// per-gate file tables.
#include "DataManager.h"

#include <QSet>

#include "GateFiles.h"
#include "TGFileDao.h"
#include "TGRecordDao.h"

// File tables, each call under the map's read lock so that the store
// cannot be deleted while it runs.

bool DataManager::SearchLocalTGFile(const QString& tgPath, const QString& fileID, QList<TGFile*>* rows)
{
    std::shared_lock<std::shared_mutex> lock(m_storesLock);
    TGFileDao* store = m_fileStores.value(tgPath, nullptr);
    // A gate without an open store and a null rows pointer both give false before the store is
    // touched, so false does not tell a failed search from an unknown gate.
    return store != nullptr && rows != nullptr && store->SearchTGFile(fileID, rows);
}

bool DataManager::InsertLocalTGFile(const QString& tgPath, const QList<TGFile*>* rows)
{
    std::shared_lock<std::shared_mutex> lock(m_storesLock);
    TGFileDao* store = m_fileStores.value(tgPath, nullptr);
    return store != nullptr && store->InsertTGFile(rows);
}

bool DataManager::UpdateLocalTGFile(const QString& tgPath, const QList<TGFile*>* rows)
{
    std::shared_lock<std::shared_mutex> lock(m_storesLock);
    TGFileDao* store = m_fileStores.value(tgPath, nullptr);
    return store != nullptr && store->UpdateTGFile(rows);
}

bool DataManager::UpdateLocalTGFile(const QString& tgPath, const TGFile* row)
{
    std::shared_lock<std::shared_mutex> lock(m_storesLock);
    TGFileDao* store = m_fileStores.value(tgPath, nullptr);
    return store != nullptr && store->UpdateTGFile(row);
}

void DataManager::DeleteLocalTGFile(const QString& tgPath, const QString& tgfid)
{
    std::shared_lock<std::shared_mutex> lock(m_storesLock);
    // Nothing is returned here, so unlike the insert and update wrappers a caller cannot tell
    // whether the gate had a store at all.
    if (TGFileDao* store = m_fileStores.value(tgPath, nullptr))
        store->DeleteTGFile(tgfid);
}

bool DataManager::WriteLocalTGFiles(const QString& tgPath, const QList<TGFileWrite>& writes)
{
    std::shared_lock<std::shared_mutex> lock(m_storesLock);
    TGFileDao* store = m_fileStores.value(tgPath, nullptr);
    return store != nullptr && store->WriteTGFiles(writes);
}

bool DataManager::InsertTGRecord(const TGRecord* record)
{
    return m_recordStore != nullptr && m_recordStore->InsertTGRecord(record);
}

bool DataManager::DeleteTGRecord(const QString& tgPath)
{
    return m_recordStore != nullptr && m_recordStore->DeleteTGRecord(tgPath);
}

bool DataManager::TGRecordIdInUse(const QString& tgID)
{
    // Without a record store the answer is true, the opposite of the wrappers above: an id that
    // cannot be checked counts as taken, so a caller never treats it as free.
    return m_recordStore == nullptr || m_recordStore->HasTGID(tgID);
}

// Watched paths

void DataManager::AddWatchFiles(const QList<QString>& paths)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    QStringList added;
    for (const QString& p : paths) {
        if (m_watched.Add(p))
            added.append(p);
    }
    // Emitted while m_watchMutex is still held, so add and remove signals go out in the same order
    // as the set changes. A directly connected slot runs under that mutex and must not call back
    // into the watch methods here, since std::mutex is not recursive.
    if (!added.isEmpty())
        emit req_AddWatchFiles(added);
}

void DataManager::AddWatchFile(const QString& path)
{
    AddWatchFiles(QStringList{path});
}

// Narrows the list to paths below the gate that lie within depth, then hands them to the overload
// above, which takes the mutex. This method must not hold m_watchMutex itself, or that call would
// deadlock.
void DataManager::AddWatchFiles(const QString& tgPath, int depth, const QList<QString>& paths)
{
    const QString base = AddSuffix(tgPath);
    QStringList selected;
    QSet<QString> seen;
    for (const QString& p : paths) {
        if (!p.startsWith(base) || seen.contains(p))
            continue;
        // Levels below the gate: a file directly in it is 1.
        const int levels = p.midRef(base.size()).count(QLatin1Char('/')) + 1;
        // Depth 0 means no limit. If base is "/g/", the path "/g/a/b.txt" leaves "a/b.txt" with
        // one slash, so it is at level 2: depth 1 skips it, depth 2 takes it.
        if (depth == 0 || levels <= depth) {
            seen.insert(p);
            selected.append(p);
        }
    }
    if (!selected.isEmpty())
        AddWatchFiles(selected);
}

void DataManager::RemoveWatchFiles(const QList<QString>& paths)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    QStringList removed;
    for (const QString& p : paths) {
        if (m_watched.Remove(p))
            removed.append(p);
    }
    // Only paths that Remove reported as taken out are announced; when there are none, no signal
    // is sent.
    if (!removed.isEmpty())
        emit req_RemoveWatchFiles(removed);
}

void DataManager::RemoveWatchFile(const QString& path)
{
    RemoveWatchFiles(QStringList{path});
}

void DataManager::RemoveTGWatchQueue(const QString& tgPath)
{
    const auto owned = OwnedByGate(tgPath);
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // TakeIf removes the gate's paths and hands them back in one step under the lock, so the
    // signal names exactly what left the set.
    const QStringList removed = m_watched.TakeIf(owned);
    if (!removed.isEmpty())
        emit req_RemoveWatchFiles(removed);
}

QStringList DataManager::WatchedPaths()
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    return m_watched.Paths();
}

// Changed files and folders

void DataManager::AddChangedFile(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_changedFiles.Add(path);
}

void DataManager::AddChangedDir(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_changedDirs.Add(path);
}

void DataManager::AddChangedDirs(const QList<QString>& paths)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (const QString& p : paths)
        m_changedDirs.Add(p);
}

void DataManager::RemoveChangedFile(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_changedFiles.Remove(path);
}

void DataManager::RemoveChangedFiles(const QList<QString>& paths)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (const QString& p : paths)
        m_changedFiles.Remove(p);
}

void DataManager::RemoveChangedDir(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_changedDirs.Remove(path);
}

void DataManager::RemoveChangedDirs(const QList<QString>& paths)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (const QString& p : paths)
        m_changedDirs.Remove(p);
}

QString DataManager::GetFrontChangedFile()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // The lock ends with this call, so another thread may remove the path before the caller acts
    // on it.
    return m_changedFiles.Front();
}

QString DataManager::GetFrontChangedDir()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_changedDirs.Front();
}

void DataManager::RemoveTGChangedQueue(const QString& tgPath)
{
    const auto owned = OwnedByGate(tgPath);
    // Both queues share this one mutex, so no other thread can see the gate's files gone while its
    // folders are still queued.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_changedFiles.TakeIf(owned);
    m_changedDirs.TakeIf(owned);
}

// Removing and adding again happen under one lock, so no other thread finds the folder missing in
// between. The result is false when the folder was not queued; it is then not added, so a folder
// that was removed meanwhile does not come back.
bool DataManager::MoveChangedDirToBack(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_changedDirs.Remove(path))
        return false;
    m_changedDirs.Add(path);
    return true;
}
