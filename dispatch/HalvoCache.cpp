/*
 * Keeps one list of task snapshots for uploads (direction 0) and one for downloads (direction 1).
 * Two timers trigger Refresh on the cache's thread, which asks the scheduler for a complete list
 * and replaces the old one. In between, the add, remove and set calls patch single entries, and
 * the next refresh overwrites those patches with what the scheduler reports. Timers run from
 * construction on, but a tick does nothing until StartUpdate has supplied the schedulers.
 */
#include "HalvoCache.h"

#include <QTimer>

#include "HalvoDispatch.h"
#include "core/base/network_out.h"

HalvoCache::HalvoCache(QObject* parent, int refreshMs) : QObject(parent)
{
    // The timers stay in the constructing thread, which needs a running event loop for them to
    // fire. The cache itself moves to m_thread, so their timeouts reach its slots as queued calls
    // there.
    m_uploadTimer = new QTimer();
    m_downloadTimer = new QTimer();
    connect(m_uploadTimer, &QTimer::timeout, this, &HalvoCache::onUpdateUploadTaskCache);
    connect(m_downloadTimer, &QTimer::timeout, this, &HalvoCache::onUpdateDownloadTaskCache);
    // Qt moves only an object that has no parent.
    moveToThread(&m_thread);
    m_thread.start();
    m_uploadTimer->start(refreshMs);
    m_downloadTimer->start(refreshMs);
}

HalvoCache::~HalvoCache()
{
    // Timers go first so that no further refresh is queued while the thread winds down.
    m_uploadTimer->stop();
    m_downloadTimer->stop();
    delete m_uploadTimer;
    delete m_downloadTimer;
    if (!m_thread.isFinished()) {
        m_thread.quit();
        // Waits for a refresh under way. This comes before m_updateMutex is taken, because that
        // refresh needs the mutex and the wait would otherwise never end.
        m_thread.wait();
    }
    std::unique_lock<std::mutex> lock(m_updateMutex);
    m_uploadDispatch = nullptr;
    m_downloadDispatch = nullptr;
}

void HalvoCache::StartUpdate(HalvoDispatch* upload, HalvoDispatch* download)
{
    {
        std::unique_lock<std::mutex> lock(m_updateMutex);
        m_update = true;
        m_uploadDispatch = upload;
        m_downloadDispatch = download;
    }
    // Runs on the caller's thread, outside the block above, because Refresh locks the same
    // non-recursive mutex. With the network out, the lists stay as they are until a later tick.
    Refresh(0);
    Refresh(1);
}

void HalvoCache::StopUpdate()
{
    {
        // Refresh holds this mutex from start to end, so once it is obtained here no refresh can
        // refill the lists cleared below.
        std::unique_lock<std::mutex> lock(m_updateMutex);
        m_update = false;
        m_uploadDispatch = nullptr;
        m_downloadDispatch = nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(m_upload.mutex);
        m_upload.tasks.clear();
    }
    std::unique_lock<std::mutex> lock(m_download.mutex);
    m_download.tasks.clear();
}

bool HalvoCache::IsNeedUpdate()
{
    std::unique_lock<std::mutex> lock(m_updateMutex);
    return m_update;
}

void HalvoCache::onUpdateUploadTaskCache() { Refresh(0); }
void HalvoCache::onUpdateDownloadTaskCache() { Refresh(1); }

void HalvoCache::Refresh(int direction)
{
    std::unique_lock<std::mutex> lock(m_updateMutex);
    // With the network out, the last snapshot stays readable instead of being emptied.
    if (!m_update || IsOutNetwork())
        return;
    HalvoDispatch* d = direction == 0 ? m_uploadDispatch : m_downloadDispatch;
    if (!d)
        return;
    QList<RealTimeTask> fresh;
    // Collected into a local list before the list mutex is taken, so readers wait only for the
    // assignment and not for the scheduler.
    d->GetRealTimeTaskList(fresh);
    CachedList& l = ListOf(direction);
    std::unique_lock<std::mutex> listLock(l.mutex);
    l.tasks = fresh;
}

int HalvoCache::CopyAll(CachedList& l, QList<RealTimeTask>& out)
{
    std::unique_lock<std::mutex> lock(l.mutex);
    // Replaces what the caller passed in, unlike AppendTransferring. Qt's implicit sharing makes
    // this cheap under the lock; records are copied only when one side changes its list.
    out = l.tasks;
    return 0;
}

int HalvoCache::AppendTransferring(CachedList& l, QList<RealTimeTask>& out)
{
    QList<RealTimeTask> copy;
    {
        std::unique_lock<std::mutex> lock(l.mutex);
        copy = l.tasks;
    }
    int transferring = 0;
    // Adds 1 for each match. The const view keeps the loop from detaching the shared copy.
    for (const RealTimeTask& t : qAsConst(copy))
        transferring += t.taskState == FILE_TRANSFERRING;
    // When every task is moving, the caller shares the snapshot instead of
    // copying each record (the keep-alive answer reads this list).
    if (transferring == 0)
        return 0;  // leaves a shared list shared
    if (out.isEmpty() && transferring == copy.size()) {
        out = copy;
        return 0;
    }
    // With 2 records in out and 3 of 5 tasks transferring, room for 5 is reserved once.
    out.reserve(out.size() + transferring);
    for (const RealTimeTask& t : qAsConst(copy))
        if (t.taskState == FILE_TRANSFERRING)
            out.append(t);
    return 0;
}

int HalvoCache::FindTask(CachedList& l, QString const& taskId, RealTimeTask& task)
{
    QList<RealTimeTask> copy;
    {
        std::unique_lock<std::mutex> lock(l.mutex);
        copy = l.tasks;
    }
    for (const RealTimeTask& t : qAsConst(copy)) {
        if (t.taskId == taskId) {
            task = t;
            return 0;
        }
    }
    // Not found; task keeps what the caller had in it.
    return -1;
}

int HalvoCache::AddTask(CachedList& l, RealTimeTask const& task)
{
    std::unique_lock<std::mutex> lock(l.mutex);
    // A known id counts as success and the existing entry stays, so a repeated event cannot
    // overwrite fresher state or list a task twice.
    for (const RealTimeTask& t : l.tasks)
        if (t.taskId == task.taskId)
            return 0;
    l.tasks.append(task);
    return 0;
}

int HalvoCache::RemoveTask(CachedList& l, QString const& taskId)
{
    std::unique_lock<std::mutex> lock(l.mutex);
    for (int i = 0; i < l.tasks.size(); ++i) {
        if (l.tasks.at(i).taskId == taskId) {
            l.tasks.removeAt(i);
            // AddTask refuses a known id, so the search ends at the first match. An unknown id
            // also answers 0.
            break;
        }
    }
    return 0;
}

// state -1 marks "no downloadable file yet": waiting, with flag 1.
int HalvoCache::SetState(CachedList& l, QString const& taskId, int state, int error)
{
    std::unique_lock<std::mutex> lock(l.mutex);
    // Mutable iteration detaches the list if a reader still shares it, so copies already handed
    // out do not change.
    for (RealTimeTask& t : l.tasks) {
        if (t.taskId != taskId)
            continue;
        if (state == -1) {
            t.taskState = FILE_WAITING;
            t.transferFlag = 1;
        } else {
            t.taskState = state;
            // Only an interruption stores error; for other states the earlier flag remains.
            if (state == FILE_INTERRUPTED)
                t.transferFlag = error;
            else if (state == FILE_STOPPED)
                t.percent = 100.0f;
        }
        break;
    }
    return 0;
}

int HalvoCache::GetUnfinishedUploadTaskList(QList<RealTimeTask>& list) { return CopyAll(m_upload, list); }
int HalvoCache::GetUnfinishedDownloadTaskList(QList<RealTimeTask>& list) { return CopyAll(m_download, list); }
int HalvoCache::GetUploadingTaskList(QList<RealTimeTask>& list) { return AppendTransferring(m_upload, list); }
int HalvoCache::GetDownloadingTaskList(QList<RealTimeTask>& list) { return AppendTransferring(m_download, list); }
int HalvoCache::GetUploadTask(QString const& id, RealTimeTask& t) { return FindTask(m_upload, id, t); }
int HalvoCache::GetDownloadTask(QString const& id, RealTimeTask& t) { return FindTask(m_download, id, t); }
int HalvoCache::NewUploadTask(RealTimeTask const& t) { return AddTask(m_upload, t); }
int HalvoCache::NewDownloadTask(RealTimeTask const& t) { return AddTask(m_download, t); }
int HalvoCache::RemoveUploadTask(QString const& id) { return RemoveTask(m_upload, id); }
int HalvoCache::RemoveDownloadTask(QString const& id) { return RemoveTask(m_download, id); }
int HalvoCache::SetUploadTaskState(QString const& id, int state, int error)
{
    // -1 is the internal marker for SetState, so it is ignored when it arrives as an ordinary
    // state.
    return state == -1 ? 0 : SetState(m_upload, id, state, error);
}
int HalvoCache::SetDownloadTaskState(QString const& id, int state, int error)
{
    return state == -1 ? 0 : SetState(m_download, id, state, error);
}
// The one caller that passes the marker through; the error argument is unused on that path.
int HalvoCache::SetDownloadTaskNoDownloadable(QString const& id) { return SetState(m_download, id, -1, 0); }
