// Queue operations of a scheduler: membership, file states, start and stop,
// order and queries.
#include "HalvoDispatch.h"

#include <QDateTime>
#include <QDebug>

#include "HalvoDao.h"

// Takes no lock itself. The callers hold the queue mutex, and the index holds good only until they
// release it.
int HalvoDispatch::IndexOfTask(const QString& taskId) const
{
    for (int i = 0; i < m_queue.size(); ++i)
        if (m_queue.at(i)->task_id == taskId)
            return i;
    return -1;
}

// Looks in m_queue alone, so a finished task kept in m_unsaved is not found. Use the pointer only
// while the queue mutex is held, since a removal on another thread frees the task.
DispatchTask* HalvoDispatch::FindTask(const QString& taskId) const
{
    const int i = IndexOfTask(taskId);
    return i < 0 ? nullptr : m_queue.at(i);
}

// Asks the library to stop a file that is starting or transferring and does nothing in other
// states. A starting file is also noted in m_stopWhileStarting, because its transfer may not exist
// yet; run() reads the note after the start call returns and stops the file again.
void HalvoDispatch::StopInFlightLocked(DispatchFile* f)
{
    const int s = cal_filestate(f);
    if (s == FILE_STARTING)
        m_stopWhileStarting.insert(f->fileID);
    if (s == FILE_TRANSFERRING || s == FILE_STARTING)
        StopLibraryFile(f->fileID);
}

bool HalvoDispatch::FileQueuedLocked(const QString& fileId) const
{
    for (DispatchTask* t : m_queue) {
        ReadLocker taskLock(t->lock);
        for (DispatchFile* f : t->files)
            if (f->fileID == fileId)
                return true;
    }
    return false;
}

// Callers take the task off m_queue first, so no later search can reach it once it is freed.
void HalvoDispatch::FreeTaskLocked(DispatchTask* task)
{
    {
        WriteLocker taskLock(task->lock);
        while (!task->files.isEmpty()) {
            DispatchFile* f = task->files.takeFirst();
            StopInFlightLocked(f);
            m_requestedStops.remove(f->fileID);
            destroy_file(f);
        }
    }
    // The write lock belongs to the task, so its block has to end before the task is destroyed.
    destroy_task(task);
}

void HalvoDispatch::ClearTaskQueue()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    while (!m_queue.isEmpty())
        FreeTaskLocked(m_queue.takeFirst());
    while (!m_unsaved.isEmpty())
        destroy_task(m_unsaved.takeFirst());
    m_unsavedCount = 0;
}

// The queue owns the task from here on. NoteStartableChange ends an idle pause of the scheduler
// thread, which then searches the queue again.
int HalvoDispatch::AppendDispatchTask(DispatchTask* task)
{
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_queue.append(task);
    }
    EndPolling();
    NoteStartableChange();
    return 0;
}

int HalvoDispatch::InsertDispatchTask2Begin(DispatchTask* task)
{
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_queue.prepend(task);
    }
    EndPolling();
    NoteStartableChange();
    return 0;
}

int HalvoDispatch::RemoveDispatchTask(QStringList taskIds)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (const QString& id : taskIds)
        CancelTaskPolling(id);
    // Runs from the back because takeAt shifts later entries down: with positions 1 and 2 both to
    // go, a forward loop would take 1 and then step over the other.
    for (int i = m_queue.size() - 1; i >= 0; --i) {
        if (taskIds.contains(m_queue.at(i)->task_id))
            FreeTaskLocked(m_queue.takeAt(i));
    }
    // A deleted task must not be stored again by a later save.
    for (int i = m_unsaved.size() - 1; i >= 0; --i) {
        if (taskIds.contains(m_unsaved.at(i)->task_id))
            destroy_task(m_unsaved.takeAt(i));
    }
    m_unsavedCount = m_unsaved.size();
    return 0;
}

int HalvoDispatch::RemoveDispatchFile(QString taskId, QStringList fileIds)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    DispatchTask* t = FindTask(taskId);
    if (!t)
        return 0;
    {
        WriteLocker taskLock(t->lock);
        for (int i = t->files.size() - 1; i >= 0; --i) {
            DispatchFile* f = t->files.at(i);
            if (!fileIds.contains(f->fileID))
                continue;
            t->files.removeAt(i);
            StopInFlightLocked(f);
            m_requestedStops.remove(f->fileID);
            destroy_file(f);
        }
    }
    // Removing the last unfinished file can leave the task finished with no further transfer to
    // close it. The write lock is released by now, as CloseTaskLocked takes it itself.
    if (cal_taskstate(t) == FILE_FINISHED)
        CloseTaskLocked(t);
    return 0;
}

// Stores the finished task and frees it. On a failed write the task moves
// from the queue to the unsaved list, so it is listed as finished and not
// as unfinished, and false is answered.
bool HalvoDispatch::CloseTaskLocked(DispatchTask* task)
{
    // Fills the task's times from the library's details. If only 2 of 3 files are reported
    // finished, all three times become 0, and the block below then puts the current time in as the
    // finish time.
    UpdateTaskTransferDetail(task);
    {
        // Every file is finished here even when the library's details lag
        // behind; a zero finish time would store the task as unfinished.
        WriteLocker taskLock(task->lock);
        if (task->task_finishTime == 0)
            task->task_finishTime = QDateTime::currentSecsSinceEpoch();
    }
    // The task leaves the queue in either case. It then belongs to m_unsaved if the write fails
    // and is destroyed otherwise, so a caller must not use the pointer after a true answer.
    m_queue.removeOne(task);
    if (m_store && !m_store->UpdateDispatchTask(static_cast<DispatchTask const*>(task))) {
        Trace(QStringLiteral("[CloseTask] storing task %1 failed; kept until a later save").arg(task->task_id));
        qWarning() << "CloseTask: storing task" << task->task_id << "failed";
        m_unsaved.append(task);
        m_unsavedCount = m_unsaved.size();
        return false;
    }
    destroy_task(task);
    // The store writes again: the tasks that failed earlier go now.
    SaveUnsavedLocked();
    return true;
}

void HalvoDispatch::SaveUnsavedLocked()
{
    // The index moves on only past a task that fails again, since a removal brings the next one to
    // the same position. With A, B, C where only B fails, A goes at 0, B is passed, C goes at 1
    // and one task is left.
    for (int i = 0; i < m_unsaved.size();) {
        DispatchTask* t = m_unsaved.at(i);
        if (m_store && !m_store->UpdateDispatchTask(static_cast<DispatchTask const*>(t))) {
            ++i;
            continue;
        }
        m_unsaved.removeAt(i);
        destroy_task(t);
    }
    m_unsavedCount = m_unsaved.size();
}

// The callback runs with the queue mutex held, so it must not call a method that takes that mutex,
// nor keep the pointer afterwards.
void HalvoDispatch::ForEachUnsavedTask(const std::function<void(DispatchTask*)>& fn)
{
    if (m_unsavedCount == 0)
        return;
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (DispatchTask* t : m_unsaved)
        fn(t);
}

int HalvoDispatch::CloseTask(QString taskId)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    DispatchTask* t = FindTask(taskId);
    if (!t)
        return -1;
    return CloseTaskLocked(t) ? 0 : -2;
}

// Applies a file's new state, works out the task's state from it and announces that. taskId is an
// output, written only when the file is found; otherwise taskState stays -1 and no event is added.
// Call it without the queue mutex, which is taken here and again in CloseTask.
int HalvoDispatch::UpdateFileState(QString fileId, int state, int error, QString& taskId)
{
    int taskState = -1;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        DispatchTask* found = nullptr;
        for (DispatchTask* t : m_queue) {
            ReadLocker taskLock(t->lock);
            for (DispatchFile* f : t->files) {
                if (f->fileID == fileId) {
                    state = AfterRequestedStopLocked(fileId, state);
                    update_filestate(f, state);
                    found = t;
                    break;
                }
            }
            if (found)
                break;
        }
        if (found) {
            taskId = found->task_id;
            taskState = cal_taskstate(found);
            if (state == FILE_INTERRUPTED)
                found->error = error;
            // Counted under the same mutex that made the file waiting, so ConnectFrontReadyFile
            // holds back while the announcement is due. Otherwise the file could be started before
            // its waiting event is out.
            if (taskState == FILE_WAITING)
                ++m_unannouncedWaiting;
        }
    }
    Trace(QStringLiteral("[UpdateFileState] fileID: %1, taskID: %2, fileState: %3, taskState: %4, file_stopError: %5")
              .arg(fileId, taskId)
              .arg(state)
              .arg(taskState)
              .arg(error));
    PendingEvents events;
    switch (taskState) {
    case FILE_WAITING:
        events.append({taskId, 0, TASK_EVENT_WAITING, 0});
        EmitWaiting(events, 1);
        return 0;
    case FILE_TRANSFERRING: events.append({taskId, 0, TASK_EVENT_TRANSFERRING, 0}); break;
    case FILE_FINISHED:
        CloseTask(taskId);
        events.append({taskId, 0, TASK_EVENT_FINISHED, 0});
        break;
    case FILE_INTERRUPTED: events.append({taskId, 0, TASK_EVENT_INTERRUPTED, error}); break;
    case FILE_STOPPED: events.append({taskId, 0, TASK_EVENT_STOPPED, 0}); break;
    default: break;
    }
    Emit(events);
    // After the events, so the thread's answers to what it starts next
    // cannot be announced before them. Also for a file no longer queued:
    // its removal left the task's other files free once this transfer ended.
    if (state != FILE_TRANSFERRING && state != FILE_STARTING)
        NoteStartableChange();
    return 0;
}

namespace {

// A read lock on the task is enough, because the file list stays as it is and each matching file
// is write-locked. Value 1 lets ConnectFrontReadyFile pick a download, 0 leaves it to polling. Ids
// not in the task are ignored.
int SetDownloadable(DispatchTask* t, const QStringList& fileIds, int value)
{
    ReadLocker taskLock(t->lock);
    for (DispatchFile* f : t->files) {
        if (fileIds.contains(f->fileID)) {
            WriteLocker fileLock(f->lock);
            f->downloadable = value;
        }
    }
    return 0;
}

} // namespace

int HalvoDispatch::EnableTaskFiles(QString taskId, QStringList fileIds)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    DispatchTask* t = FindTask(taskId);
    return t ? SetDownloadable(t, fileIds, 1) : -1;
}

int HalvoDispatch::DisableTaskFiles(QString taskId, QStringList fileIds)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    DispatchTask* t = FindTask(taskId);
    return t ? SetDownloadable(t, fileIds, 0) : -1;
}

int HalvoDispatch::UpdateTaskDownloadable(QString taskId, bool downloadable)
{
    PendingEvents events;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        const int i = IndexOfTask(taskId);
        if (i < 0)
            return -1;
        DispatchTask* t = m_queue.at(i);
        if (downloadable) {
            t->error = 0;
        } else {
            // Error 1 makes PollTask wait before it asks about this task again, and the move to
            // the back gives the others their turn: A, B, C becomes B, C, A.
            t->error = 1;
            m_queue.move(i, m_queue.size() - 1);
            events.append({taskId, 0, TASK_EVENT_NO_DOWNLOADABLE, 0});
        }
    }
    Emit(events);
    return 0;
}

// Settles a reported state against a stop asked for by StopTaskLocked. Files without a request
// pass through unchanged, and so do starting and transferring reports, which leave the request in
// place until the transfer has ended.
int HalvoDispatch::AfterRequestedStopLocked(const QString& fileId, int state)
{
    const auto it = m_requestedStops.find(fileId);
    if (it == m_requestedStops.end() || state == FILE_TRANSFERRING || state == FILE_STARTING)
        return state;
    if (state != FILE_STOPPED) {
        // Finished, retried or failed instead: no stop of ours to undo.
        m_requestedStops.erase(it);
        return state;
    }
    // A start came in while the stop was still under way, so the stopped file goes straight back
    // to waiting.
    if (it.value() == RequestedStop::PendingThenStart) {
        m_requestedStops.erase(it);
        return FILE_WAITING;
    }
    // Kept as confirmed, so that a later StartDispatchTask can tell this file from one the library
    // stopped itself.
    it.value() = RequestedStop::Confirmed;
    return state;
}

void HalvoDispatch::ForgetRequestedStop(const QString& fileId)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_requestedStops.remove(fileId);
}

// Waiting files become interrupted at once. Files in flight keep their state until the library
// reports the end, and UpdateFileState announces the task then.
void HalvoDispatch::StopTaskLocked(DispatchTask* t, PendingEvents& events)
{
    {
        ReadLocker taskLock(t->lock);
        for (DispatchFile* f : t->files) {
            const int s = cal_filestate(f);
            if (s == FILE_WAITING) {
                update_filestate(f, FILE_INTERRUPTED);
            } else if (s == FILE_TRANSFERRING || s == FILE_STARTING) {
                // This replaces an earlier PendingThenStart, so a stop that follows a start wins.
                m_requestedStops.insert(f->fileID, RequestedStop::Pending);
                StopInFlightLocked(f);
            }
        }
    }
    // StartOutNetworkDispatchTask picks tasks by a non-zero error; clearing it keeps a stopped
    // task from being restarted that way.
    t->error = 0;
    if (cal_taskstate(t) == FILE_INTERRUPTED)
        events.append({t->task_id, 0, TASK_EVENT_INTERRUPTED, 0});
}

int HalvoDispatch::StopDispatchTask(QString taskId)
{
    int result = -1;
    PendingEvents events;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        CancelTaskPolling(taskId);
        if (DispatchTask* t = FindTask(taskId)) {
            StopTaskLocked(t, events);
            result = 0;
        }
    }
    // Events gathered under the mutex go out after its release: a receiver that directly called a
    // method taking the mutex would block for good.
    Emit(events);
    qDebug() << "StopDispatchTask" << result;
    return result;
}

void HalvoDispatch::StopAllDispatchTask()
{
    PendingEvents events;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        for (DispatchTask* t : m_queue)
            StopTaskLocked(t, events);
    }
    Emit(events);
}

// An interrupted task can start, and so can one with a requested stop on any of its files,
// confirmed or still under way. A file stopped by the library alone does not make its task
// startable.
bool HalvoDispatch::StartableLocked(DispatchTask* t)
{
    if (cal_taskstate(t) == FILE_INTERRUPTED)
        return true;
    if (m_requestedStops.isEmpty())
        return false;
    ReadLocker taskLock(t->lock);
    for (DispatchFile* f : t->files)
        if (m_requestedStops.contains(f->fileID))
            return true;
    return false;
}

// Interrupted files go back to waiting in either mode. Files under a stop request are touched only
// when resumeRequestedStops is set: a confirmed one waits again, and one still in flight is marked
// so that AfterRequestedStopLocked makes it wait once the stop is reported.
void HalvoDispatch::StartTaskLocked(DispatchTask* t, PendingEvents& events, bool resumeRequestedStops)
{
    {
        ReadLocker taskLock(t->lock);
        for (DispatchFile* f : t->files) {
            const int s = cal_filestate(f);
            const auto stop = m_requestedStops.find(f->fileID);
            if (s == FILE_INTERRUPTED) {
                update_filestate(f, FILE_WAITING);
            } else if (!resumeRequestedStops || stop == m_requestedStops.end()) {
                continue;
            } else if (s == FILE_STOPPED && stop.value() == RequestedStop::Confirmed) {
                m_requestedStops.erase(stop);
                update_filestate(f, FILE_WAITING);
            } else if (s == FILE_TRANSFERRING || s == FILE_STARTING) {
                stop.value() = RequestedStop::PendingThenStart;
            }
        }
    }
    t->error = 0;
    if (cal_taskstate(t) == FILE_WAITING)
        events.append({t->task_id, 0, TASK_EVENT_WAITING, 0});
}

int HalvoDispatch::StartDispatchTask(QString taskId)
{
    PendingEvents events;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        DispatchTask* t = FindTask(taskId);
        if (!t)
            return -1;
        if (StartableLocked(t))
            StartTaskLocked(t, events, true);
        m_unannouncedWaiting += events.size();
    }
    EmitWaiting(events, events.size());
    return 0;
}

// The pick function runs with the queue mutex held and must not call a method that takes it.
// Passing false below leaves files with a confirmed stop alone; StartDispatchTask is the way to
// resume those.
void HalvoDispatch::StartTasksWhere(const std::function<bool(DispatchTask*)>& pick)
{
    PendingEvents events;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        for (DispatchTask* t : m_queue)
            if (pick(t))
                StartTaskLocked(t, events, false);
        m_unannouncedWaiting += events.size();
    }
    EmitWaiting(events, events.size());
}

int HalvoDispatch::StartAllDispatchTask()
{
    StartTasksWhere([](DispatchTask* t) { return cal_taskstate(t) == FILE_INTERRUPTED; });
    return 0;
}

int HalvoDispatch::StartOutNetworkDispatchTask()
{
    StartTasksWhere([](DispatchTask* t) { return t->error != 0; });
    return 0;
}

int HalvoDispatch::MoveTaskLocked(int from, int to, PendingEvents& events)
{
    m_queue.move(from, to);
    events.append({m_queue.at(to)->task_id, to, TASK_EVENT_MOVED, 0});
    return 0;
}

// The target is worked out from index and size under the same mutex as the move, so neither can be
// stale. A result outside 0 to size - 1 is refused: moving the first task up gives -1 and no
// event.
int HalvoDispatch::MoveTaskTo(const QString& taskId, const std::function<int(int from, int size)>& target)
{
    PendingEvents events;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        const int i = IndexOfTask(taskId);
        const int to = i < 0 ? -1 : target(i, m_queue.size());
        if (to < 0 || to >= m_queue.size())
            return -1;
        MoveTaskLocked(i, to, events);
    }
    Emit(events);
    return 0;
}

int HalvoDispatch::MoveDispatchTask2Up(QString taskId)
{
    return MoveTaskTo(taskId, [](int from, int) { return from - 1; });
}

int HalvoDispatch::MoveDispatchTask2Down(QString taskId)
{
    return MoveTaskTo(taskId, [](int from, int size) { return from + 1 < size ? from + 1 : -1; });
}

int HalvoDispatch::MoveDispatchTask2Begin(QString taskId)
{
    return MoveTaskTo(taskId, [](int, int) { return 0; });
}

int HalvoDispatch::MoveDispatchTask2End(QString taskId)
{
    return MoveTaskTo(taskId, [](int, int size) { return size - 1; });
}

int HalvoDispatch::SetDispatchTaskIndex(int index, QString taskId)
{
    if (index < 0 || index >= TaskQueueSize())
        return -1;
    if (index > 0)
        return MoveTaskTo(taskId, [index](int, int) { return index; });
    // Position 0 makes room: with every slot in use, stop one transferring
    // task from position (running - 1) on, then start the given task.
    const int running = getConcurrentTaskNum();
    const int limit = GetMaxConcurrentNum();
    const int size = TaskQueueSize();
    if (running == limit && running <= size) {
        // Only the id is kept, because the mutex is released before StopDispatchTask takes it
        // again; a pointer could be freed in between.
        QString victim;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            for (int i = std::max(0, running - 1); i < m_queue.size(); ++i) {
                if (cal_taskstate(m_queue.at(i)) == FILE_TRANSFERRING) {
                    victim = m_queue.at(i)->task_id;
                    break;
                }
            }
        }
        if (!victim.isEmpty())
            StopDispatchTask(victim);
    }
    StartDispatchTask(taskId);
    return 0;
}

void HalvoDispatch::MoveDispatchTask(int state, QString taskId)
{
    const int running = state == FILE_TRANSFERRING ? getConcurrentTaskNum() : 0;
    std::unique_lock<std::mutex> lock(m_queueMutex);
    const int p = IndexOfTask(taskId);
    if (p < 0)
        return;
    if (state == FILE_INTERRUPTED) {
        m_queue.move(p, m_queue.size() - 1);
    } else if (state == FILE_TRANSFERRING) {
        // Brings a transferring task up to the end of the running group: with 2 running, a task at
        // 4 goes to 1, while one at 0 or 1 stays. With more than 3 running nothing moves.
        if (p >= running && running >= 1 && running <= 3)
            m_queue.move(p, running - 1);
    }
}

int HalvoDispatch::TaskQueueSize()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

bool HalvoDispatch::FileIsInTaskQueue(QStringList fileIds)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (DispatchTask* t : m_queue) {
        ReadLocker taskLock(t->lock);
        for (DispatchFile* f : t->files)
            if (fileIds.contains(f->fileID))
                return true;
    }
    return false;
}

QString HalvoDispatch::GetFileTgPath(QString fileId)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (DispatchTask* t : m_queue) {
        ReadLocker taskLock(t->lock);
        for (DispatchFile* f : t->files)
            if (f->fileID == fileId)
                return t->tgPath;
    }
    return QString();
}

QStringList HalvoDispatch::TaskIds()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    QStringList ids;
    for (DispatchTask* t : m_queue)
        ids.append(t->task_id);
    return ids;
}

void HalvoDispatch::SaveUnfinishedTaskToLocal()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    // A failed write is only logged. The tasks stay in the queue, so a later call writes them
    // again, and the unsaved finished tasks get their next try below whether or not this write
    // worked.
    if (!m_queue.isEmpty() && m_store && !m_store->UpdateDispatchTask(&m_queue)) {
        Trace(QStringLiteral("[SaveUnfinishedTask] storing %1 queued tasks failed").arg(m_queue.size()));
        qWarning() << "SaveUnfinishedTaskToLocal: store write failed";
    }
    SaveUnsavedLocked();
}
