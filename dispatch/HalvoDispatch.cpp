// Construction, thread control, concurrency and configuration of a
// scheduler.
#include "HalvoDispatch.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

#include "HalvoDao.h"
#include "IdBuffers.h"
#include "core/base/trace_log.h"

namespace {

// A limit from a hand-edited settings file may be 0 or negative; such a
// limit would leave the thread waiting for a slot forever.
int UsableLimit(int n)
{
    return std::max(1, n);
}

} // namespace

// Fills the queue with the stored unfinished tasks of this type; without a store the queue starts
// empty. The thread is not started here.
HalvoDispatch::HalvoDispatch(int type, DispatchCoreLink* core, HLVC_HANDLE handle, HalvoDao* store,
                             int limit, const QString& downloadDir, const DispatchTiming& timing,
                             QObject* parent)
    : QThread(parent),
      m_type(type),
      m_handle(handle),
      m_store(store),
      m_limit(UsableLimit(limit)),
      m_downloadDir(downloadDir),
      m_core(core),
      m_timing(timing)
{
    if (m_store)
        m_store->SearchDispatchTask(m_type, false, &m_queue);
    // The thread does not run yet, but the lock discipline stays the same.
    std::unique_lock<std::mutex> queueLock(m_queueMutex);
    for (DispatchTask* t : m_queue) {
        ReadLocker taskLock(t->lock);
        for (DispatchFile* f : t->files) {
            {
                WriteLocker fileLock(f->lock);
                f->dirty = 1;
                // The live figures start from zero except for the three times, which continue from
                // the stored values.
                std::memset(&f->detail, 0, sizeof f->detail);
                f->detail.startTime = f->file_startTime;
                f->detail.finishTime = f->file_finishTime;
                f->detail.totalPauseTime = static_cast<int64_t>(f->file_totalPauseTime);
            }
            const int s = cal_filestate(f);
            // No transfer of this object has begun yet, so a file stored as starting or
            // transferring cannot really be in flight. Such files, and stopped ones, wait to be
            // started again.
            if (s == FILE_TRANSFERRING || s == FILE_STOPPED || s == FILE_STARTING)
                update_filestate(f, FILE_WAITING);
        }
    }
}

HalvoDispatch::~HalvoDispatch()
{
    // The thread works on the queued tasks, so it must have ended before they are freed.
    EndThread();
    ClearTaskQueue();
}

void HalvoDispatch::EndThread()
{
    StopThread();
    Wait();
}

// Asks the thread to end and returns without waiting for it; Wait does that part. The flags change
// under the state mutex, so a thread about to sleep on either condition cannot miss the wake-up.
void HalvoDispatch::StopThread()
{
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        // Also before the loop has begun: the loop then never starts, so a
        // stop right after construction cannot be lost.
        m_stopRequested = true;
        m_running = false;
        m_slotCond.notify_all();
        m_pauseCond.notify_all();
    }
    // Called after the state mutex is released, because EndPolling takes the poll mutex and the
    // state mutex comes last in the lock order.
    EndPolling();
}

void HalvoDispatch::Wait()
{
    // A thread that waited for its own end would never get there.
    if (QThread::currentThread() == this)
        return;
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        // Without a stop the loop would never end; do not hang the caller.
        if (!m_stopRequested && isRunning())
            return;
    }
    // The state mutex is free again at this point. Holding it during wait() could block the ending
    // thread, which needs it too.
    quit();
    wait();
    // Order everything the thread did before the caller goes on (and may
    // free the scheduler): QThread::wait alone gives no such edge to
    // race checkers.
    std::unique_lock<std::mutex> lock(m_stateMutex);
    (void)m_loopEnded;
}

// Returns 0 once the thread is started and -1 while an earlier run is still alive. Clearing the
// stop request is what lets a stopped scheduler run again.
int HalvoDispatch::StartThread()
{
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        if (isRunning() && m_running)
            return -1;
        if (isRunning())
            return -1; // still ending after a stop
        m_stopRequested = false;
    }
    start();
    return 0;
}

bool HalvoDispatch::IsRunning()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return isRunning() && m_running;
}

bool HalvoDispatch::IsPolling()
{
    std::unique_lock<std::mutex> lock(m_pollMutex);
    return m_polling;
}

// A higher limit wakes the thread if it waits for a slot. When more transfers run than the new
// limit allows, tasks are stopped from the back of the queue, so those in front keep their slots
// longest.
void HalvoDispatch::SetMaxConcurrentNum(int n)
{
    n = UsableLimit(n);
    {
        std::unique_lock<std::mutex> lock(m_configMutex);
        m_limit = n;
    }
    int running = 0;
    bool flag = false;
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        running = m_runningCount;
        flag = m_running;
        if (running < n && flag)
            m_slotCond.notify_all();
    }
    if (running <= n)
        return;
    int stopped = 0;
    int pos = -1;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        pos = m_queue.size() - 1;
    }
    for (; pos >= 0; --pos) {
        QString id;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            // The mutex is released between steps, so the queue may have shrunk and the position
            // is checked again. Just the id is carried out of the lock, as the task itself may be
            // freed by then.
            if (pos >= m_queue.size())
                continue;
            DispatchTask* t = m_queue.at(pos);
            if (cal_taskstate(t) != FILE_TRANSFERRING)
                continue;
            id = t->task_id;
        }
        if (StopDispatchTask(id) == 0)
            ++stopped;
        if (stopped >= getConcurrentTaskNum() - n)
            break;
    }
}

int HalvoDispatch::GetMaxConcurrentNum()
{
    std::unique_lock<std::mutex> lock(m_configMutex);
    return m_limit;
}

bool HalvoDispatch::ReleaseFileSlot(const QString& fileId)
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    // remove() is true only while the id is in the set, so with two running transfers a first call
    // lowers the count to 1 and a repeated call leaves it at 1.
    const bool held = m_slotHolders.remove(fileId);
    if (held && m_runningCount > 0)
        --m_runningCount;
    m_slotCond.notify_one();
    return held;
}

void HalvoDispatch::ConcurrentReduce()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    if (m_runningCount > 0)
        --m_runningCount;
    m_slotCond.notify_one();
}

// Takes a slot without naming a holder, so ReleaseFileSlot cannot give it back; ConcurrentReduce
// is the counterpart.
void HalvoDispatch::ConcurrentIncrease()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    ++m_runningCount;
}

int HalvoDispatch::getConcurrentTaskNum()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_runningCount;
}

void HalvoDispatch::SetDownloadDir(QString dir)
{
    // Held to the end, so GetDownloadDir waits until the change is complete. The queue mutex is
    // taken inside it, as the lock order demands.
    std::unique_lock<std::mutex> config(m_configMutex);
    if (dir == m_downloadDir)
        return;
    StopAllDispatchTask();
    IdBuffers ids;
    {
        std::unique_lock<std::mutex> queueLock(m_queueMutex);
        for (DispatchTask* t : m_queue) {
            ReadLocker taskLock(t->lock);
            for (DispatchFile* f : t->files) {
                const int s = cal_filestate(f);
                if (s != FILE_FINISHED && s != FILE_STOPPED)
                    ids.append(f->fileID);
            }
        }
    }
    HLVC_ResetFilesTransferDetail(m_handle, 1, ids.data(), ids.count());
    m_downloadDir = dir;
}

QString HalvoDispatch::GetDownloadDir()
{
    std::unique_lock<std::mutex> lock(m_configMutex);
    return m_downloadDir;
}

void HalvoDispatch::Emit(const PendingEvents& events)
{
    for (const PendingEvent& e : events) {
        // Type 1 shifts the codes by 256, so finished goes out as 9 + 256 = 265.
        // TASK_EVENT_NO_DOWNLOADABLE is 256 already and is sent unchanged.
        const int code = (m_type == 1 && e.event != TASK_EVENT_NO_DOWNLOADABLE) ? e.event + 256 : e.event;
        emit event_task(e.taskId, e.paramint, code, e.error);
    }
}

// The order matters: the events go out first, then the counter drops, then the thread is woken.
// Woken before the drop, it could still find starting barred and go idle again.
void HalvoDispatch::EmitWaiting(const PendingEvents& events, int counted)
{
    Emit(events);
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_unannouncedWaiting -= counted;
    }
    NoteStartableChange();
}

void HalvoDispatch::Trace(const QString& line)
{
    TraceDebug(line);
}

void HalvoDispatch::StopLibraryFile(const QString& fileId)
{
    // The named byte array keeps the pointer from constData() valid during the library call.
    const QByteArray id = fileId.toUtf8();
    if (m_type == 0)
        HLVC_StopSendFile(m_handle, id.constData());
    else
        HLVC_StopReceiveFile(m_handle, id.constData());
}

void HalvoDispatch::EndPolling()
{
    std::unique_lock<std::mutex> lock(m_pollMutex);
    if (m_polling) {
        // Notifying before the flag is cleared is fine, since the waiting thread cannot go on
        // until this mutex is released.
        m_pollCond.notify_all();
        m_polling = false;
    }
}

void HalvoDispatch::CancelTaskPolling(QString taskId)
{
    std::unique_lock<std::mutex> lock(m_pollMutex);
    // Ends the polling only if it concerns this very task; polling of another task goes on.
    if (m_polling && !taskId.isEmpty() && taskId == m_polledTaskId) {
        m_pollCond.notify_all();
        m_polling = false;
    }
}

void HalvoDispatch::CancelCurrentTaskPolling()
{
    EndPolling();
}
