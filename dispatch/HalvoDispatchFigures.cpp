// Live figures of queued tasks and files from the library's transfer
// details.
#include "HalvoDispatch.h"

#include <QHash>
#include <QPair>

#include <algorithm>
#include <vector>

#include "IdBuffers.h"
#include "TaskFigures.h"

namespace {

DispatchFile* FileById(DispatchTask* t, const QString& id)
{
    for (DispatchFile* f : t->files)
        if (f->fileID == id)
            return f;
    return nullptr;
}

} // namespace

int HalvoDispatch::GetRealTimeTaskList(QList<RealTimeTask>& list)
{
    // What each queued task needs of the library is read under the queue
    // mutex, and the library is asked with none of our locks held: asking
    // for every file not seen yet takes long for a big task, and the
    // scheduler thread, the library's event callbacks and the page need
    // the queue meanwhile. The answers are put back under the mutex.
    struct Pending {
        RealTimeTask record;
        QVector<FileTransferDetail> work;
        IdBuffers dirty;
        // State of each asked file when it was asked: a state that changed
        // before the answer is put back leaves the file dirty, so the next
        // refresh asks again instead of keeping a detail older than the event.
        QHash<QString, int> askedState;
        QVector<FileTransferDetail> fresh;
        uint64_t sizeSum = 0;
        uint64_t taskSize = 0;
        int n = 0;
    };
    std::vector<Pending> pending;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        pending.reserve(size_t(m_queue.size()));
        for (DispatchTask* t : m_queue) {
            Pending p;
            p.record = make_realtime_task(t);
            p.taskSize = t->task_size;
            ReadLocker taskLock(t->lock);
            p.n = t->files.size();
            p.work.reserve(p.n);
            for (DispatchFile* f : t->files) {
                p.sizeSum += f->fileSize;
                ReadLocker fileLock(f->lock);
                if (f->dirty) {
                    p.dirty.append(f->fileID);
                    p.askedState.insert(f->fileID, f->fileState);
                } else
                    p.work.append(f->detail);
            }
            pending.push_back(std::move(p));
        }
    }
    for (Pending& p : pending) {
        QVector<FileTransferDetail> fresh(std::max(p.n, 1));
        int count = p.n;
        const int answer =
            HLVC_GetFilesTransferDetail(m_handle, m_type, p.dirty.data(), p.dirty.count(), fresh.data(), &count);
        if (answer == 0 && count >= 1)
            p.fresh = fresh.mid(0, std::min(count, p.n));
    }
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        for (const Pending& p : pending) {
            DispatchTask* t = p.fresh.isEmpty() ? nullptr : FindTask(p.record.taskId);
            if (t == nullptr)
                continue;  // nothing new, or the task left the queue meanwhile
            ReadLocker taskLock(t->lock);
            for (const FileTransferDetail& d : p.fresh) {
                if (DispatchFile* f = FileById(t, id_from_field(d.fileId, sizeof d.fileId))) {
                    WriteLocker fileLock(f->lock);
                    if (f->fileState != FILE_TRANSFERRING && p.askedState.value(f->fileID, -1) == f->fileState)
                        f->dirty = 0;
                    f->detail = d;
                    f->file_startTime = d.startTime;
                    f->file_finishTime = d.finishTime;
                    f->file_totalPauseTime = static_cast<uint64_t>(d.totalPauseTime);
                }
            }
        }
    }
    QVector<QPair<QString, int>> samples;
    for (Pending& p : pending) {
        p.work += p.fresh;
        RealTimeTask& r = p.record;
        const TaskFigures fig = aggregate_task_figures(p.work, p.n, p.sizeSum, p.taskSize);
        r.startTime = fig.startTime;
        r.finishTime = fig.finishTime;
        r.lastTime = fig.lastTime;
        r.totalPauseTime = fig.totalPauseTime;
        r.durationTime = fig.durationTime;
        r.remainTime = fig.remainTime;
        r.finishSize = fig.finishSize;
        r.bitrate = fig.bitrate;
        r.percent = fig.percent;
        if (r.taskState == FILE_TRANSFERRING)
            samples.append({r.taskId, static_cast<int>(static_cast<uint32_t>(fig.bitrate))});
        list.append(r);
    }
    // The core's speed-sample lock is taken with none of ours held.
    if (m_core)
        for (const auto& s : samples)
            m_core->AddSpeedSample(s.first, s.second);
    return 0;
}

int HalvoDispatch::GetRealTimeFileList(QString taskId, QList<RealTimeFile>& list)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    DispatchTask* t = FindTask(taskId);
    for (int i = 0; !t && i < m_unsaved.size(); ++i)
        if (m_unsaved.at(i)->task_id == taskId)
            t = m_unsaved.at(i);
    if (!t)
        return -1;
    ReadLocker taskLock(t->lock);
    for (DispatchFile* f : t->files)
        list.append(make_realtime_file(f));
    return 0;
}

int HalvoDispatch::GetRealTimeFile(QString fileId, RealTimeFile& file)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    bool found = false;
    for (DispatchTask* t : m_queue) {
        ReadLocker taskLock(t->lock);
        for (DispatchFile* f : t->files) {
            if (f->fileID == fileId) {
                file = make_realtime_file(f);
                found = true;
            }
        }
    }
    return found ? 0 : -1;
}

int HalvoDispatch::UpdateTaskTransferDetail(DispatchTask* task)
{
    IdBuffers ids;
    int n = 0;
    {
        ReadLocker taskLock(task->lock);
        n = task->files.size();
        for (DispatchFile* f : task->files)
            ids.append(f->fileID);
    }
    QVector<FileTransferDetail> records(std::max(n, 1));
    int count = n;
    if (HLVC_GetFilesTransferDetail(m_handle, m_type, ids.data(), ids.count(), records.data(), &count) != 0 ||
        count < 1)
        return 0;
    count = std::min(count, n);
    int64_t start = 0;
    int64_t finish = 0;
    uint64_t pause = 0;
    int finished = 0;
    {
        ReadLocker taskLock(task->lock);
        for (int i = 0; i < count; ++i) {
            const FileTransferDetail& d = records[i];
            if (DispatchFile* f = FileById(task, id_from_field(d.fileId, sizeof d.fileId))) {
                WriteLocker fileLock(f->lock);
                f->detail = d;
                f->file_startTime = d.startTime;
                f->file_finishTime = d.finishTime;
                f->file_totalPauseTime = static_cast<uint64_t>(d.totalPauseTime);
            }
            start = earlier_start(start, d.startTime);
            finish = std::max(finish, d.finishTime);
            pause += static_cast<uint64_t>(d.totalPauseTime);
            if (d.state == 2)
                ++finished;
        }
    }
    if (finished < n) {
        start = 0;
        finish = 0;
        pause = 0;
    } else if (finish == 0) {
        finish = 1; // the store tells finished tasks by a non-zero finish time
    }
    WriteLocker taskLock(task->lock);
    task->task_startTime = start;
    task->task_finishTime = finish;
    task->task_totalPauseTime = pause;
    return 0;
}
