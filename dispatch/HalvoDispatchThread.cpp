// The scheduler thread: waits for a free slot, picks the next waiting file
// in queue order, starts it and turns the answer into a state, a retry or a
// pause; download tasks are first polled for files that can be received.
#include "HalvoDispatch.h"

#include <algorithm>
#include <chrono>

#include "DownloadFolder.h"
#include "HalvoDao.h"
#include "IdBuffers.h"
#include "core/base/error_classes.h"
#include "core/base/network_out.h"

void HalvoDispatch::run()
{
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        // A stop asked for before the thread got this far leaves m_running false, so the loop
        // below ends at its first check.
        m_running = !m_stopRequested;
    }
    while (WaitForSlot()) {
        if (IsOutNetwork()) {
            Pause(m_timing.outNetworkPauseMs);
            continue;
        }
        QString fileId, pkgId, taskId;
        int error = 0;
        // Read before the queue is searched: a change during the search
        // ends the pause below at once instead of being missed.
        const uint64_t seen = StartableChanges();
        if (ConnectFrontReadyFile(fileId, pkgId, taskId, &error) != 0) {
            // An upload has nothing to poll for, and an empty taskId means no task was chosen. A
            // download with a taskId has a waiting task without a file marked downloadable, so
            // that task is polled.
            if (m_type == 0 || taskId.isEmpty())
                IdlePause(m_timing.idlePauseMs, seen);
            else
                PollTask(taskId, error);
            continue;
        }
        // The slot is taken before the start call: a transfer that ends
        // before the call returns releases a slot that is already counted.
        {
            std::unique_lock<std::mutex> lock(m_stateMutex);
            if (!m_slotHolders.contains(fileId)) {
                m_slotHolders.insert(fileId);
                ++m_runningCount;
            }
        }
        const int answer = StartFile(fileId, pkgId);
        if (answer == 0) {
            // A stop or removal during the start call found nothing to stop
            // yet; stop the transfer that has started since.
            bool stopAgain;
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                // The removal comes first in the condition so that the mark is used up even for a
                // file no longer queued.
                stopAgain = m_stopWhileStarting.remove(fileId) || !FileQueuedLocked(fileId);
            }
            if (stopAgain)
                StopLibraryFile(fileId);
        }
        HandleStartAnswer(fileId, answer);
    }
    // Saved before the stop, so the store is given the states from before StopAllDispatchTask
    // turns waiting files into interrupted ones.
    SaveUnfinishedTaskToLocal();
    StopAllDispatchTask();
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_loopEnded = true;
}

bool HalvoDispatch::WaitForSlot()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    for (;;) {
        if (!m_running)
            return false;
        int limit;
        {
            // The limit is read anew after each wake-up, so a changed limit counts once m_slotCond
            // is notified. m_configMutex is taken inside m_stateMutex here; taking them the other
            // way round elsewhere could deadlock.
            std::unique_lock<std::mutex> config(m_configMutex);
            limit = m_limit;
        }
        if (m_runningCount < limit)
            return true;
        m_slotCond.wait(lock);
    }
}

// A pause that StopThread cuts short; false once the thread must end.
bool HalvoDispatch::Pause(int ms)
{
    // The fixed deadline keeps the total wait the same when NoteStartableChange wakes this
    // condition variable too, as only m_running ends the pause early. Negative times count as 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms));
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_pauseCond.wait_until(lock, deadline, [this] { return !m_running; });
    return m_running;
}

// Also ends when the change counter has moved since seen was read. If run() read 7 and a task was
// added during its search, the counter is 8 and the pause returns at once.
void HalvoDispatch::IdlePause(int ms, uint64_t seen)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms));
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_pauseCond.wait_until(lock, deadline, [&] { return !m_running || m_startableChanges != seen; });
}

uint64_t HalvoDispatch::StartableChanges()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_startableChanges;
}

void HalvoDispatch::NoteStartableChange()
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    ++m_startableChanges;
    m_pauseCond.notify_all();
}

// Answers 0 with a file set to starting, or -1. After -1 a filled taskId names the first waiting
// task, which has no ready file; one left empty means no waiting task or an announcement still
// due. Only that first task is searched, so later ones have to wait.
int HalvoDispatch::ConnectFrontReadyFile(QString& fileId, QString& pkgId, QString& taskId, int* error)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_unannouncedWaiting > 0)
        return -1; // the idle pause ends when the announcement is out
    DispatchTask* task = nullptr;
    for (DispatchTask* t : m_queue) {
        if (cal_taskstate(t) == FILE_WAITING) {
            task = t;
            break;
        }
    }
    if (!task)
        return -1;
    taskId = task->task_id;
    *error = task->error;
    {
        ReadLocker taskLock(task->lock);
        for (DispatchFile* f : task->files) {
            bool ready;
            {
                ReadLocker fileLock(f->lock);
                ready = f->fileState == FILE_WAITING && (m_type == 0 || f->downloadable == 1);
            }
            if (ready) {
                fileId = f->fileID;
                pkgId = f->pkgID;
                // Clears a mark left from an earlier start, which would stop this new transfer
                // right after its start call.
                m_stopWhileStarting.remove(fileId);
                // Marked before the mutex is released, so a stop that comes in during the start
                // call sees a starting file and leaves its note for run().
                update_filestate(f, FILE_STARTING);
                return 0;
            }
        }
    }
    // Set with the queue mutex still held. StopDispatchTask and RemoveDispatchTask call
    // CancelTaskPolling under that mutex too, so they cannot fall between the choice of the task
    // and the note that it is polled.
    std::unique_lock<std::mutex> poll(m_pollMutex);
    m_polling = true;
    m_polledTaskId = taskId;
    return -1;
}

int HalvoDispatch::GetTaskReadyFiles(QString taskId, int downloadable, QStringList& ids)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    DispatchTask* t = FindTask(taskId);
    if (!t)
        return -1;
    ReadLocker taskLock(t->lock);
    for (DispatchFile* f : t->files) {
        ReadLocker fileLock(f->lock);
        if (f->fileState == FILE_WAITING && f->downloadable == downloadable)
            ids.append(f->fileID);
    }
    return 0;
}

// Folder levels come in the order account, workspace, sender, each only if switched on. The
// package is looked up only when one of the last two is wanted; if the lookup fails, the folder
// ends without them.
QString HalvoDispatch::DownloadFolderFor(const QString& pkgId)
{
    QString folder = GetDownloadDir();
    if (m_core && m_core->GetSubDirAccount())
        append_folder_level(folder, m_core->GetCurrentUserName());
    const bool workspace = m_core && m_core->GetSubDirWorkspace();
    const bool sender = m_core && m_core->GetSubDirSender();
    if (workspace || sender) {
        PackageRecord_t record{};
        const QByteArray id = pkgId.toUtf8();
        if (HLVC_GetPackageInfo(m_handle, 1, id.constData(), &record) == 0) {
            if (workspace)
                append_folder_level(folder, id_from_field(record.pkg.project_name, sizeof record.pkg.project_name));
            if (sender)
                append_folder_level(folder, id_from_field(record.sender, sizeof record.sender));
        }
    }
    return folder;
}

int HalvoDispatch::StartFile(const QString& fileId, const QString& pkgId)
{
    const QByteArray id = fileId.toUtf8();
    int answer;
    if (m_type == 0) {
        answer = HLVC_SendFile(m_handle, id.constData(), 1);
        Trace(QStringLiteral("Upload file: %1, error: %2").arg(fileId).arg(answer));
    } else {
        const QByteArray folder = DownloadFolderFor(pkgId).toUtf8();
        answer = HLVC_ReceiveFile(m_handle, id.constData(), folder.constData(), 1);
        Trace(QStringLiteral("Download File: %1, error: %2").arg(fileId).arg(answer));
    }
    return answer;
}

void HalvoDispatch::HandleStartAnswer(const QString& f, int answer)
{
    if (answer == 0)
        return; // the file stays starting until the library's start event
    // A refused start never ran: give its slot back.
    ReleaseFileSlot(f);
    QString tid;
    switch (answer) {
    case 20:
        UpdateFileState(f, FILE_FINISHED, 0, tid);
        return;
    case 21:
        UpdateFileState(f, FILE_WAITING, 21, tid);
        // Needs the tid that UpdateFileState has just filled in, so the order matters. A download
        // without its mark is left to polling until the library reports it again.
        DisableTaskFiles(tid, QStringList{f});
        // An upload has no downloadable mark to wait for: without a pause
        // the same file would be picked and refused again at once.
        if (m_type == 0)
            Pause(m_timing.refusedStartPauseMs);
        return;
    case 23:
        // The library's refusal, not a stop of ours: a start leaves it.
        ForgetRequestedStop(f);
        UpdateFileState(f, FILE_STOPPED, 0, tid);
        return;
    case 16:
    case 18:
    case 1028:
    case 1115:
        UpdateFileState(f, FILE_WAITING, 0, tid);
        Pause(m_timing.refusedStartPauseMs);
        return;
    case 1005:
    case 1006:
    case 1007:
        // Error 2 is non-zero, which lets StartOutNetworkDispatchTask pick the task up later.
        UpdateFileState(f, FILE_INTERRUPTED, 2, tid);
        return;
    default:
        break;
    }
    const int count = m_core ? m_core->GetFileAbnormalNum(f) : kMaxCountedRetries;
    if (ClassifyTransferError(answer, Q5wrSet::B, count).countedRetry) {
        if (m_core)
            m_core->NewAbnormalFile(f);
        UpdateFileState(f, FILE_WAITING, 0, tid);
    } else {
        const bool out = IsOutNetwork();
        if (m_core)
            m_core->RemoveAbnormalFile(f);
        // The error is 2 while out of the network, 0 for answer 15 and otherwise the answer
        // itself, so 30 while online stays 30. With 0 StartOutNetworkDispatchTask passes the task
        // over.
        UpdateFileState(f, FILE_INTERRUPTED, out ? 2 : (answer == 15 ? 0 : answer), tid);
    }
    Pause(m_timing.refusedStartPauseMs);
}

bool HalvoDispatch::PollingFlag()
{
    std::unique_lock<std::mutex> lock(m_pollMutex);
    return m_polling;
}

// Asks the library in batches which files of one task can be received. The polling flag is checked
// again after waits and library calls, because another thread may clear it meanwhile and late
// answers must not be applied.
void HalvoDispatch::PollTask(const QString& taskId, int error)
{
    auto pollWait = [this](int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms));
        std::unique_lock<std::mutex> lock(m_pollMutex);
        m_pollCond.wait_until(lock, deadline, [this] { return !m_polling; });
    };
    if (error == 1)
        pollWait(m_timing.pollAgainWaitMs);
    if (!PollingFlag())
        return;
    QStringList ids;
    if (GetTaskReadyFiles(taskId, 0, ids) == -1) {
        if (PollingFlag())
            Pause(m_timing.idlePauseMs);
        return;
    }
    const int batchSize = std::max(1, m_timing.pollBatchSize);
    int found = 0;
    bool netFailed = false;
    while (!ids.isEmpty()) {
        if (!PollingFlag())
            break;
        // With 120 ids and a batch size of 50 the rounds take 50, 50 and 20.
        const QStringList batch = ids.mid(0, batchSize);
        ids.erase(ids.begin(), ids.begin() + batch.size());
        const int k = batch.size();
        IdBuffers buffers(batch);
        QVector<FileStat_t> records(k);
        int count = k;
        const int answer = HLVC_GetDownloadableFileInfos(m_handle, buffers.data(), k, records.data(), &count);
        if (answer == 0 && count >= 1) {
            count = std::min(count, k);
            found += count;
            QStringList ready;
            for (int i = 0; i < count; ++i)
                ready.append(id_from_field(records[i].id, sizeof records[i].id));
            if (PollingFlag())
                EnableTaskFiles(taskId, ready);
        } else if (answer >= 1005 && answer <= 1007) {
            // A network failure says nothing about the files, so it must not lead to the call
            // below that marks the task as having none and moves it to the back.
            netFailed = true;
        }
        pollWait(m_timing.pollBatchWaitMs);
    }
    if (PollingFlag()) {
        if (found > 0)
            UpdateTaskDownloadable(taskId, true);
        else if (!netFailed && !IsOutNetwork())
            UpdateTaskDownloadable(taskId, false);
        std::unique_lock<std::mutex> lock(m_pollMutex);
        m_polling = false;
    }
}
