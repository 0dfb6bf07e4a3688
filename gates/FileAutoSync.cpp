/*
 * Reconciles a gate's waiting entries with the disk, one queued path per cycle. A path is read
 * from the front of its queue and stays there until the pass removes it or moves it back, so an
 * early exit has to take care of the queue too. GateOfQueued first resolves the path to a gate and
 * drops what no longer belongs to one; a folder pass then takes out vanished entries before it
 * offers the listing for new ones. m_mutex guards just the stop flag, while the failure counts
 * rely on the passes not running on two threads at once.
 */
#include "FileAutoSync.h"

#include <QDebug>
#include <QFileInfo>
#include <QSet>

#include <chrono>
#include <memory>

#include "DataManager.h"
#include "GateFiles.h"
#include "GateLog.h"

namespace {

QString EntryText(const DispatchLiveFile& f)
{
    return f.path + QStringLiteral(" type:") + QString::number(f.type) + QStringLiteral(" size:") +
           QString::number(f.size) + QStringLiteral(" lastModifiedTime:") + QString::number(f.lastModifiedTime);
}

// A folder listing by absolute path, for asking whether a waiting entry is
// still there: a file must be listed as a file, a waiting folder as a
// folder that is still empty. The rule of FileIsRemoved, looked up instead
// of walked, because a gate's every waiting file is tested against the
// whole listing.
class ListingIndex {
public:
    explicit ListingIndex(const QList<QFileInfo>& entries)
    {
        m_isDir.reserve(entries.size());
        for (const QFileInfo& e : entries)
            m_isDir.insert(e.absoluteFilePath(), e.isDir());
    }
    bool IsRemoved(const QString& path, bool isDir) const
    {
        // Keys are absolute paths, so an entry stored in another spelling would not be found and
        // would count as removed.
        const auto it = m_isDir.constFind(path);
        if (it == m_isDir.constEnd())
            return true;
        if (it.value())
            return !(isDir && IsEmptyDir(path));
        // Listed as a file: a waiting file stays, while a folder entry whose path is now a file
        // goes.
        return isDir;
    }

private:
    QHash<QString, bool> m_isDir;
};

} // namespace

FileAutoSync::FileAutoSync(DataManager* manager, QObject* parent, int cycleMs)
    : QThread(parent), m_manager(manager), m_cycleMs(cycleMs)
{
    start();
}

FileAutoSync::~FileAutoSync()
{
    StopThread();
    wait();
    // QThread::wait is no ordering edge for race checkers; the lock is.
    std::lock_guard<std::mutex> lock(m_mutex);
}

int FileAutoSync::StartThread()
{
    // The wait below would be the thread waiting for itself.
    if (QThread::currentThread() == this)
        return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isRunning() && !m_stopRequested)
            return -1;
    }
    // Waits without the mutex, because the ending loop still has to take it to read the stop flag.
    wait();  // still ending after a stop
    {
        // The flag is cleared after the old loop has ended; cleared sooner, that loop could miss
        // the stop and carry on, and start() would do nothing on a running thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = false;
    }
    start();
    return 0;
}

bool FileAutoSync::IsRunning()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return isRunning() && !m_stopRequested;
}

void FileAutoSync::StopThread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopRequested = true;
    m_wake.notify_all();
}

void FileAutoSync::Wait()
{
    if (QThread::currentThread() == this)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopRequested && isRunning())
            return;
    }
    quit();
    wait();
    std::lock_guard<std::mutex> lock(m_mutex);
}

bool FileAutoSync::StopRequested()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopRequested;
}

void FileAutoSync::run()
{
    // The stop flag is only read here: a stop that came before the thread
    // began ends it before its first pass.
    while (!StopRequested()) {
        // Files wait as long as a folder is queued: a folder pass returns true even when it merely
        // dropped the path, and that uses up the cycle.
        if (!SyncDirChanged())
            SyncFileChanged();
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate catches a stop made between the loop's check and this wait, which would
        // otherwise sleep a full cycle.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_cycleMs), [this] { return m_stopRequested; });
    }
}

bool FileAutoSync::RemoveVanishedGate(const QString& tgPath)
{
    if (QFileInfo::exists(tgPath) && QFileInfo::exists(GateConfigDir(tgPath)) &&
        QFileInfo::exists(GateBaseFilePath(tgPath)) && QFileInfo::exists(GateFileDbPath(tgPath)))
        return false;
    m_manager->RemoveTGWatchQueue(tgPath);
    m_manager->RemoveTGChangedQueue(tgPath);
    m_manager->RemoveDispatchGate(tgPath);
    // The counts of the gate's files go too, so a gate that is registered again under this path
    // starts from zero.
    for (auto it = m_sizeFailures.begin(); it != m_sizeFailures.end();)
        it = PathIsInGate(it.key(), tgPath) ? m_sizeFailures.erase(it) : std::next(it);
    emit tgRemoved(tgPath);
    qDebug().noquote() << QThread::currentThreadId() << "[FileAutoSync] [Sync tgPath removed]" << tgPath;
    return true;
}

QString FileAutoSync::GateOfQueued(const QString& path, bool isDir)
{
    const QString tgPath = m_manager->FindTGPath(path);
    if (tgPath.isEmpty()) {
        m_manager->RemoveWatchFile(path);
        if (isDir)
            m_manager->RemoveChangedDir(path);
        else
            m_manager->RemoveChangedFile(path);
        return QString();
    }
    return RemoveVanishedGate(tgPath) ? QString() : tgPath;
}

void FileAutoSync::SyncRemovedDir(const QString& dir, const QString& tgPath)
{
    const QString below = AddSuffix(dir);
    const QList<DispatchLiveFile> taken = m_manager->TakeDispatchLiveFiles(tgPath, [&](const DispatchLiveFile& f) {
        return (f.type == TG_ENTRY_FOLDER && f.path == dir) || f.path.startsWith(below);
    });
    // The folder itself heads the lists even when it had no waiting entry, because it can still be
    // watched and queued.
    QStringList watches{dir};
    QStringList dirs{dir};
    QStringList files;
    for (const DispatchLiveFile& f : taken) {
        watches.append(f.path);
        (f.type == TG_ENTRY_FOLDER ? dirs : files).append(f.path);
    }
    m_manager->RemoveWatchFiles(watches);
    m_manager->RemoveChangedFiles(files);
    m_manager->RemoveChangedDirs(dirs);
    LogInfo(tgPath, QStringLiteral("[FileAutoSync] [Sync dir removed] ") + dir);
}

bool FileAutoSync::CountUnreadable(const QString& tgPath, const QStringList& paths)
{
    bool retry = false;
    for (const QString& p : paths) {
        // A path not seen before is inserted with 0. With three attempts, the first two passes
        // count to 1 and 2 and ask for a retry, the third logs the error, and later passes skip
        // the file silently until its count is erased.
        int& failures = m_sizeFailures[p];
        if (failures >= kSizeReadAttempts)
            continue;  // skipped already, and said so
        if (++failures < kSizeReadAttempts) {
            retry = true;
            continue;
        }
        LogError(tgPath, QStringLiteral("[FileAutoSync] the size of ") + p + QStringLiteral(" could not be read in ") +
                             QString::number(kSizeReadAttempts) +
                             QStringLiteral(" passes; it is skipped until it can be read"));
    }
    return retry;
}

bool FileAutoSync::SyncDirChanged()
{
    const QString dir = m_manager->GetFrontChangedDir();
    if (dir.isEmpty())
        return false;
    const QString tgPath = GateOfQueued(dir, true);
    if (tgPath.isEmpty())
        return true;
    if (!QFileInfo(dir).isDir()) {
        SyncRemovedDir(dir, tgPath);
        return true;
    }
    int sortType = 0;
    int depth = 0;
    bool showHidden = false;
    if (!m_manager->FindTGOption(tgPath, &sortType, &depth, &showHidden)) {
        m_manager->RemoveWatchFile(dir);
        m_manager->RemoveChangedDir(dir);
        return true;
    }
    QList<QFileInfo> entries;
    GetFilesInDir(dir, sortType, showHidden, entries);

    // Waiting entries below the folder that the listing no longer holds.
    const QString below = AddSuffix(dir);
    // Built on the first waiting entry that lies below the folder, so a gate with none there pays
    // nothing for the index.
    std::unique_ptr<ListingIndex> listing;
    const QList<DispatchLiveFile> removed = m_manager->TakeDispatchLiveFiles(tgPath, [&](const DispatchLiveFile& f) {
        if (!f.path.startsWith(below))
            return false;
        if (!listing)
            listing.reset(new ListingIndex(entries));
        return listing->IsRemoved(f.path, f.type == TG_ENTRY_FOLDER);
    });
    if (!removed.isEmpty()) {
        QStringList watches;
        QStringList dirs;
        QStringList files;
        QStringList lines;
        for (const DispatchLiveFile& f : removed) {
            watches.append(f.path);
            (f.type == TG_ENTRY_FOLDER ? dirs : files).append(f.path);
            lines.append(QStringLiteral("[FileAutoSync] file is removed:") + EntryText(f));
        }
        m_manager->RemoveWatchFiles(watches);
        m_manager->RemoveChangedFiles(files);
        m_manager->RemoveChangedDirs(dirs);
        lines.append(QStringLiteral("[FileAutoSync] [Sync dir modified(subfile removed/rename, subdir removed/rename)] ") +
                     dir);
        LogInfoLines(tgPath, lines);
    }

    // New entries.
    bool again = false;
    QStringList unreadable;
    // Runs after the removals, so a path that changed from file to folder or back has lost its old
    // entry before the new kind is offered.
    const QList<DispatchLiveFile> added = m_manager->FindAndAddNewDispatchFile(tgPath, entries, &again, &unreadable);
    QStringList newFiles;
    QStringList lines;
    for (const DispatchLiveFile& f : added) {
        lines.append(QStringLiteral("[FileAutoSync] new file:") + EntryText(f));
        if (f.type == TG_ENTRY_FILE)
            newFiles.append(f.path);
    }
    if (!added.isEmpty())
        lines.append(QStringLiteral("[FileAutoSync] [Sync dir modified(new subfile, new subdir)] ") + dir);
    LogInfoLines(tgPath, lines);
    if (!m_sizeFailures.isEmpty()) {
        // Files of this folder that can be read again start afresh.
        const QSet<QString> still(unreadable.begin(), unreadable.end());
        // Erases the counts of paths under dir that are missing from this pass's unreadable list,
        // so a file that failed twice and was then read needs three new failures to be skipped.
        for (auto it = m_sizeFailures.begin(); it != m_sizeFailures.end();)
            it = PathIsInGate(it.key(), dir) && !still.contains(it.key()) ? m_sizeFailures.erase(it) : std::next(it);
    }
    // With again set and nothing added, one unreadable file sends the folder to the back in passes
    // one and two; in the third CountUnreadable answers false and the folder leaves the queue.
    const bool retry = CountUnreadable(tgPath, unreadable);

    // A folder where something was added is listed once more (sizes of
    // files still being written); one held only by unreadable sizes goes to
    // the back, so that it never blocks the other folders and files; once
    // those files are skipped it is done.
    if (!again || (added.isEmpty() && !retry))
        m_manager->RemoveChangedDir(dir);
    else if (added.isEmpty())
        m_manager->MoveChangedDirToBack(dir);
    // The request follows the adding, so the pass it wakes can find the new entries. It is emitted
    // on the sync thread and reaches a receiver that lives on another thread through that thread's
    // event loop.
    if (!added.isEmpty()) {
        m_manager->AddWatchFiles(tgPath, depth, newFiles);
        emit m_manager->req_autoSendFirstPackage();
    }
    return true;
}

bool FileAutoSync::SyncFileChanged()
{
    const QString file = m_manager->GetFrontChangedFile();
    if (file.isEmpty())
        return false;
    const QString tgPath = GateOfQueued(file, false);
    if (tgPath.isEmpty())
        return true;
    const QFileInfo info(file);
    if (!info.exists()) {
        // Limits the take to one entry, the first file entry with this path; the predicate refuses
        // the rest once it has matched.
        bool first = true;
        const QList<DispatchLiveFile> taken = m_manager->TakeDispatchLiveFiles(tgPath, [&](const DispatchLiveFile& f) {
            if (!first || f.type != TG_ENTRY_FILE || f.path != file)
                return false;
            first = false;
            return true;
        });
        if (!taken.isEmpty())
            LogInfo(tgPath, QStringLiteral("[FileAutoSync] [Sync file removed/rename] ") + file);
        m_manager->RemoveWatchFile(file);
    } else {
        bool gotContent = false;
        if (m_manager->RefreshDispatchLiveFile(tgPath, file, quint64(info.size()),
                                               info.lastModified().toMSecsSinceEpoch(), &gotContent)) {
            LogInfo(tgPath, QStringLiteral("[FileAutoSync] [Sync file modified] ") + file);
            // A pass that found only empty entries sent nothing and will not
            // look again by itself.
            if (gotContent)
                emit m_manager->req_autoSendFirstPackage();
        }
    }
    // Done for both branches: without it the same file would stay at the front of the queue.
    m_manager->RemoveChangedFile(file);
    return true;
}
