/*
 * Answers task and file queries and steers queued tasks by combining three sources. The snapshot
 * cache knows the unfinished tasks, the schedulers hold the live queue and the finished tasks
 * whose store write failed, and the store has the rest. Lookups go from the freshest source to the
 * store, whose records are heap objects that are copied into value snapshots and then destroyed
 * here. Deletions go the other way round: the scheduler lets go first, then the store rows are
 * deleted, and only then are the events sent. Operations answer 0 on success and a small positive
 * code otherwise.
 */
#include "core/task_operations.h"

#include "core/halvo_core.h"
#include "core/io_callbacks.h"
#include "dispatch/HalvoCache.h"
#include "dispatch/HalvoDao.h"
#include "dispatch/HalvoDispatch.h"

#include <QSet>

#include <algorithm>

namespace {

constexpr int kUnknownTask = 3;
// 5 and 6 are the same numbers as kTaskStoreFailed and kTaskSchedulerRefused of task creation, so
// both must change together.
constexpr int kStoreFailed = 5;
constexpr int kSchedulerRefused = 6;

// Carries the computed figures to task and file records alike; ApplyFigures copies them over.
struct StoredFigures {
    int64_t startTime = 0;
    int64_t finishTime = 0;
    int64_t totalPauseTime = 0;
    int64_t durationTime = 0;
    int64_t finishSize = 0;
    int64_t bitrate = 0;
    float percent = 0.0f;
};

// Figures of a finished stored task or file from its stored times.
StoredFigures FinishedFigures(int64_t start, int64_t finish, uint64_t pause, uint64_t size)
{
    // Example: start 100, finish 160, pause 10 and size 1000 give a duration of 50 and a bitrate
    // of 1000 * 8 / 50 = 160.
    StoredFigures f;
    f.startTime = start;
    f.finishTime = finish;
    f.totalPauseTime = static_cast<int64_t>(pause);
    f.durationTime = finish - start - static_cast<int64_t>(pause);
    f.finishSize = static_cast<int64_t>(size);
    // A task that started and finished in the same time unit has duration 0, and a pause longer
    // than the span makes it negative. Both answer bitrate 0, which avoids a division by zero and
    // a negative value cast to unsigned.
    f.bitrate = f.durationTime > 0
        ? static_cast<int64_t>(size * 8u / static_cast<uint64_t>(f.durationTime))
        : 0;
    f.percent = 100.0f;
    return f;
}

// A template because RealTimeTask and RealTimeFile share these field names but are separate types.
// The last activity is set to the finish time, and nothing remains to be done.
template <typename Record>
void ApplyFigures(Record& r, const StoredFigures& f)
{
    r.startTime = f.startTime;
    r.finishTime = f.finishTime;
    r.lastTime = f.finishTime;
    r.totalPauseTime = f.totalPauseTime;
    r.durationTime = f.durationTime;
    r.remainTime = 0;
    r.finishSize = f.finishSize;
    r.bitrate = f.bitrate;
    r.percent = f.percent;
}

}  // namespace

RealTimeTask StoredRealTimeTask(DispatchTask* task)
{
    RealTimeTask t = make_realtime_task(task);  // computes the state first
    // Set for every state, not just finished tasks, because UnsavedFinishedTasks sorts by it.
    t.taskFinishTime = task->task_finishTime;
    if (t.taskState == FILE_FINISHED)
        ApplyFigures(t, FinishedFigures(task->task_startTime, task->task_finishTime,
                                        task->task_totalPauseTime, task->task_size));
    return t;
}

// Unlike the task version, this takes the state as stored and computes nothing. The caller keeps
// ownership of file.
RealTimeFile StoredRealTimeFile(DispatchFile* file)
{
    RealTimeFile r;
    r.fileId = file->fileID;
    r.fileComposition = file->fileComposition;
    r.fileName = file->fileName;
    r.fileType = file->fileType;
    r.fileSize = file->fileSize;
    r.filePath = file->filePath;
    r.filePathAbs = file->filePath_Abs;
    r.pkgID = file->pkgID;
    r.title = file->title;
    r.projectID = file->projectID;
    r.projectName = file->projectName;
    r.fileState = file->fileState;
    r.task_id = file->task_id;
    if (r.fileState == FILE_FINISHED)
        ApplyFigures(r, FinishedFigures(file->file_startTime, file->file_finishTime,
                                        file->file_totalPauseTime, file->fileSize));
    return r;
}

void AppendPage(const QList<RealTimeTask>& list, int pageNum, int pageSize, QList<RealTimeTask>& out)
{
    if (pageNum == 0 || pageSize == 0) {
        out += list;
        return;
    }
    // In 64 bits: any two ints give a product that fits, and the page
    // number can be lowered without overflow. A negative page or size is
    // an empty page; only the part of the range inside the list is walked.
    const long long from = (static_cast<long long>(pageNum) - 1) * pageSize;
    const long long to = static_cast<long long>(pageNum) * pageSize;
    // Example: page 2 of size 10 over 15 entries gives from 10 and to 20, cut to end 15, so
    // indexes 10 to 14 are appended. A page past the end appends nothing.
    const long long end = std::min<long long>(to, list.size());
    for (long long i = std::max<long long>(from, 0); i < end; ++i)
        out.append(list.at(static_cast<int>(i)));
}

// The parts are copied as plain pointers, so an instance must not outlive the guarded call that
// supplied them.
TaskOperations::TaskOperations(HalvoCore& core, const TaskParts& parts, TaskEventEmitter emitter)
    : m_core(core), m_parts(parts), m_emit(std::move(emitter))
{
}

// Anything but 0 selects the download scheduler. The -1 for both directions is understood by
// UnsavedFinishedTasks alone and must not be passed here.
HalvoDispatch* TaskOperations::Scheduler(int direction) const
{
    return direction == 0 ? m_parts.upload : m_parts.download;
}

int TaskOperations::GetUnfinishedTaskList(int direction, int pageNum, int pageSize, int& total,
                                          QList<RealTimeTask>& list)
{
    QList<RealTimeTask> all;
    if (direction == 0)
        m_parts.cache->GetUnfinishedUploadTaskList(all);
    else
        m_parts.cache->GetUnfinishedDownloadTaskList(all);
    // The total counts the whole list before the page is cut, so a caller can work out the number
    // of pages.
    total = all.size();
    AppendPage(all, pageNum, pageSize, list);
    return 0;
}

QList<RealTimeTask> TaskOperations::UnsavedFinishedTasks(int direction) const
{
    QList<RealTimeTask> out;
    for (int d = 0; d < 2; ++d) {
        if (direction == -1 || direction == d)
            Scheduler(d)->ForEachUnsavedTask([&](DispatchTask* t) { out.append(StoredRealTimeTask(t)); });
    }
    // The stable sort keeps uploads ahead of downloads when finish times are equal, so the order
    // does not change between page requests.
    std::stable_sort(out.begin(), out.end(), [](const RealTimeTask& a, const RealTimeTask& b) {
        return a.taskFinishTime > b.taskFinishTime;
    });
    return out;
}

void TaskOperations::AppendStoredFinished(long long from, long long to, int pageSize,
                                          const QSet<QString>& skip, int& count,
                                          QList<RealTimeTask>& list)
{
    // The pages of pageSize rows that hold positions [from, to); page 0 is
    // the store's "every row".
    const long long first = pageSize > 0 ? from / pageSize + 1 : 0;
    // Example: positions [7, 17) with pageSize 10 give first 1 and last 16 / 10 + 1 = 2; page 1
    // supplies 7 to 9 and page 2 supplies 10 to 16. For an empty range such as [0, 0) with size 1,
    // max keeps last at 1, so one query still runs and fills count.
    const long long last = pageSize > 0 ? std::max(first, (to - 1) / pageSize + 1) : 0;
    for (long long page = first; page <= last; ++page) {
        QList<DispatchTask*> tasks;
        if (!m_parts.dao->SearchFinishedDispatchTask(static_cast<int>(page), pageSize, &count, &tasks))
            count = 0;
        long long pos = pageSize > 0 ? (page - 1) * pageSize : 0;
        for (DispatchTask* t : tasks) {
            // pos follows the store's own numbering, so it also advances over rows that are
            // skipped or out of range.
            const bool wanted = (pageSize == 0 || (pos >= from && pos < to)) && !skip.contains(t->task_id);
            ++pos;
            const RealTimeTask r = wanted ? StoredRealTimeTask(t) : RealTimeTask();
            // The state is computed anew for the snapshot, so a row from the finished query is
            // listed only if that state agrees.
            if (wanted && r.taskState == FILE_FINISHED)
                list.append(r);
            // Each row is freed whether it was wanted or not; the snapshot has to be taken before
            // this.
            destroy_task(t);
        }
    }
}

// Finished tasks still waiting for their store write come first, newest
// first, followed by the stored ones; the page is cut from that whole list.
int TaskOperations::GetFinishedWithUnsaved(const QList<RealTimeTask>& unsaved, int pageNum,
                                           int pageSize, int& total, QList<RealTimeTask>& list)
{
    // A task whose final write failed can still have an older row in the store. Its id is
    // collected so that the stale row is not listed a second time.
    QSet<QString> ids;
    for (const RealTimeTask& t : unsaved)
        ids.insert(t.taskId);
    const long long u = unsaved.size();
    int stored = 0;
    if (pageNum == 0 || pageSize == 0) {
        list += unsaved;
        AppendStoredFinished(0, 0, 0, ids, stored, list);
    } else {
        // pageNum is at least 1 here: the caller lets no negative values through, and 0 took the
        // branch above.
        const long long from = static_cast<long long>(pageNum - 1) * pageSize;
        const long long to = from + pageSize;
        for (long long i = std::max(from, 0LL); i < std::min(to, u); ++i)
            list.append(unsaved.at(static_cast<int>(i)));
        // Shifts the page into store positions by the number of unsaved tasks. With 3 unsaved and
        // size 10, page 1 takes those 3 and store positions [0, 7), and page 2 takes [7, 17). If
        // the unsaved tasks fill the page, b is not above a and the store is asked for its total
        // only.
        const long long a = std::max(from - u, 0LL);
        const long long b = to - u;
        if (b > a)
            AppendStoredFinished(a, b, pageSize, ids, stored, list);
        else
            AppendStoredFinished(0, 0, 1, ids, stored, list);  // the count only
    }
    total = stored + static_cast<int>(u);
    return 0;
}

int TaskOperations::GetFinishedTaskList(int pageNum, int pageSize, int& total,
                                        QList<RealTimeTask>& list)
{
    const QList<RealTimeTask> unsaved = UnsavedFinishedTasks(-1);
    // With nothing unsaved the store's own paging is enough. Negative values also go straight to
    // the store query, since the merge relies on non-negative ones.
    if (!unsaved.isEmpty() && pageNum >= 0 && pageSize >= 0)
        return GetFinishedWithUnsaved(unsaved, pageNum, pageSize, total, list);
    QList<DispatchTask*> tasks;
    int count = 0;
    if (m_parts.dao->SearchFinishedDispatchTask(pageNum, pageSize, &count, &tasks))
        total = count;
    for (DispatchTask* t : tasks) {
        const RealTimeTask r = StoredRealTimeTask(t);
        if (r.taskState == FILE_FINISHED)
            list.append(r);
        destroy_task(t);
    }
    return 0;
}

int TaskOperations::GetTask(int direction, const QString& taskId, RealTimeTask& task)
{
    const int cached = direction == 0 ? m_parts.cache->GetUploadTask(taskId, task)
                                      : m_parts.cache->GetDownloadTask(taskId, task);
    if (cached == 0)
        return 0;
    // Finished, but its store write failed: the store's copy is stale.
    for (const RealTimeTask& t : UnsavedFinishedTasks(direction)) {
        if (t.taskId == taskId) {
            task = t;
            return 0;
        }
    }
    // Last resort, after the cache and the unsaved tasks. The record is freed on both outcomes, so
    // the snapshot must be made first.
    auto* stored = new DispatchTask();
    const bool found = m_parts.dao->SearchDispatchTask(taskId, stored);
    if (found)
        task = StoredRealTimeTask(stored);
    destroy_task(stored);
    return found ? 0 : kUnknownTask;
}

int TaskOperations::GetFileList(int direction, const QString& taskId, QList<RealTimeFile>& list)
{
    // A task the scheduler holds answers from its live file list; the store is read only when the
    // scheduler does not return 0.
    if (Scheduler(direction)->GetRealTimeFileList(taskId, list) == 0)
        return 0;
    QList<DispatchFile*> files;
    const bool found = m_parts.dao->SearchDispatchFile(taskId, &files);
    // The loop also runs after a failed search, to free whatever records it left behind, but then
    // list stays untouched.
    for (DispatchFile* f : files) {
        if (found)
            list.append(StoredRealTimeFile(f));
        destroy_file(f);
    }
    return found ? 0 : kUnknownTask;
}

int TaskOperations::SearchUnfinishedTasks(int direction, const QString& pkgId,
                                          QList<RealTimeTask>& list)
{
    QList<RealTimeTask> all;
    if (direction == 0)
        m_parts.cache->GetUnfinishedUploadTaskList(all);
    else
        m_parts.cache->GetUnfinishedDownloadTaskList(all);
    // One package can have several tasks, and each match is appended. No match is still a success
    // with nothing added.
    for (const RealTimeTask& t : all) {
        if (t.pkgID == pkgId)
            list.append(t);
    }
    return 0;
}

int TaskOperations::GetTransferringTaskList(QList<RealTimeTask>& list)
{
    m_parts.cache->GetUploadingTaskList(list);
    m_parts.cache->GetDownloadingTaskList(list);
    return 0;
}

int TaskOperations::DeleteFiles(int direction, const QString& taskId, const QStringList& fileIds)
{
    // The scheduler's answer is ignored, so files of a task that is no longer queued are still
    // deleted from the store.
    Scheduler(direction)->RemoveDispatchFile(taskId, fileIds);
    if (!m_parts.dao->DeleteDispatchFile(taskId, fileIds))
        return kStoreFailed;
    // Download event numbers are the upload ones plus 256: 3 and 259 for deleted files, 2 and 258
    // for deleted tasks.
    m_emit(taskId, 0, direction == 0 ? 3 : 259, 0);
    return 0;
}

int TaskOperations::DeleteUploadTasks(const QStringList& taskIds)
{
    m_parts.upload->RemoveDispatchTask(taskIds);
    QStringList containers;
    // Runs while the tasks are still stored, because the containers are looked up by task id.
    m_parts.dao->SearchMergeFile(taskIds, containers);
    if (!containers.isEmpty()) {
        m_parts.dao->DeleteSmallFile(containers);
        // The containers cannot be sent again: their members need not stay
        // in the session's records either.
        if (m_parts.smallFiles != nullptr) {
            for (const QString& c : containers)
                m_parts.smallFiles->RemoveContainer(c);
        }
    }
    // A failure returns before any cache entry is dropped or event sent, although the scheduler
    // has already removed the tasks.
    if (!m_parts.dao->DeleteDispatchTask(taskIds))
        return kStoreFailed;
    for (const QString& id : taskIds) {
        m_parts.cache->RemoveUploadTask(id);
        m_emit(id, 0, 2, 0);
        // Samples and history file; an id that is no safe file name
        // touches no file.
        m_core.DeleteBitRate(id);
    }
    return 0;
}

int TaskOperations::DeleteDownloadTasks(const QStringList& taskIds)
{
    m_parts.download->RemoveDispatchTask(taskIds);
    if (!m_parts.dao->DeleteDispatchTask(taskIds))
        return kStoreFailed;
    for (const QString& id : taskIds) {
        m_parts.cache->RemoveDownloadTask(id);
        m_emit(id, 0, 258, 0);
    }
    return 0;
}

int TaskOperations::MoveTask(int direction, const QString& taskId, int op)
{
    HalvoDispatch* s = Scheduler(direction);
    // Starts as a refusal, so an unknown op answers 6 without touching the queue.
    int r = -1;
    switch (op) {
    case 0: r = s->MoveDispatchTask2Up(taskId); break;
    case 1: r = s->MoveDispatchTask2Down(taskId); break;
    case 2: r = s->MoveDispatchTask2Begin(taskId); break;
    case 3: r = s->MoveDispatchTask2End(taskId); break;
    default: break;
    }
    return r == -1 ? kSchedulerRefused : 0;
}

int TaskOperations::SetTaskIndex(int direction, const QString& taskId, int index)
{
    return Scheduler(direction)->SetDispatchTaskIndex(index, taskId) == -1 ? kSchedulerRefused : 0;
}

int TaskOperations::StartUploadTask(const QString& taskId)
{
    RealTimeTask task;
    // Looked up first so that an unknown id answers 3 and only a known task that the scheduler
    // declines answers 6.
    const int known = GetTask(0, taskId, task);
    if (known != 0)
        return known;
    return m_parts.upload->StartDispatchTask(taskId) == -1 ? kSchedulerRefused : 0;
}

int TaskOperations::StartDownloadTask(const QString& taskId)
{
    // No lookup comes first here, so a -1 from the scheduler is reported as unknown task, 3.
    return m_parts.download->StartDispatchTask(taskId) == -1 ? kUnknownTask : 0;
}

int TaskOperations::StopTask(int direction, const QString& taskId)
{
    return Scheduler(direction)->StopDispatchTask(taskId) == -1 ? kSchedulerRefused : 0;
}
