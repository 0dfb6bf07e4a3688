/*
 * Derives a task's state from its files, frees records and copies live records into plain
 * snapshots. cal_taskstate takes the task's lock first and each file's lock inside it. The
 * snapshot builders go through the state functions, which lock for themselves, so a caller must
 * not already hold a lock they take.
 */
#include "DispatchRecords.h"

#include <QDateTime>

int cal_taskstate(DispatchTask* task)
{
    int count[6] = {0, 0, 0, 0, 0, 0};
    int total = 0;
    {
        ReadLocker taskLock(task->lock);
        total = task->files.size();
        for (DispatchFile* f : task->files) {
            const int s = cal_filestate(f);
            // A value outside 0 to 5 is counted nowhere, so the finished count falls short of
            // total and the task comes out as interrupted, unless a state tested earlier is
            // present.
            if (s >= 0 && s <= 5)
                ++count[s];
        }
    }
    // Files in states 2, 4 and 3 give 3: interrupted outranks stopped, and finished needs every
    // file.
    if (count[FILE_TRANSFERRING]) return FILE_TRANSFERRING;
    if (count[FILE_STARTING]) return FILE_STARTING;
    if (count[FILE_WAITING]) return FILE_WAITING;
    if (count[FILE_INTERRUPTED]) return FILE_INTERRUPTED;
    if (count[FILE_STOPPED]) return FILE_STOPPED;
    if (count[FILE_FINISHED] != total)
        return FILE_INTERRUPTED;

    // The read lock ended with its block, since this mutex cannot be upgraded from shared to
    // exclusive. The zero test keeps the first finish time on later calls.
    WriteLocker taskLock(task->lock);
    if (task->task_finishTime == 0)
        task->task_finishTime = QDateTime::currentSecsSinceEpoch();
    return FILE_FINISHED;
}

int cal_filestate(DispatchFile* file)
{
    ReadLocker l(file->lock);
    return file->fileState;
}

void update_filestate(DispatchFile* file, int state)
{
    WriteLocker l(file->lock);
    file->fileState = state;
    file->dirty = 1;
}

void destroy_task(DispatchTask* task)
{
    if (!task)
        return;
    // No lock is taken here, so other threads must already have let go of the task.
    for (DispatchFile* f : task->files)
        destroy_file(f);
    task->files.clear();
    delete task;
}

void destroy_file(DispatchFile* file)
{
    delete file;
}

RealTimeTask make_realtime_task(DispatchTask* task)
{
    RealTimeTask t;
    t.taskId = task->task_id;
    t.taskName = task->task_name;
    t.taskType = task->task_type;
    t.taskSize = task->task_size;
    t.taskBuildTime = task->task_buildTime;
    t.taskFinishTime = task->task_finishTime;
    t.pkgID = task->pkgID;
    t.title = task->title;
    t.projectID = task->projectID;
    t.projectName = task->projectName;
    t.fileNum = task->fileNum;
    t.fileNumFile = task->fileNumFile;
    t.tgPath = task->tgPath;
    t.taskState = cal_taskstate(task);
    t.transferFlag = task->error;
    return t;
}

RealTimeFile make_realtime_file(DispatchFile* f)
{
    RealTimeFile r;
    r.fileId = f->fileID;
    r.fileComposition = f->fileComposition;
    r.fileName = f->fileName;
    r.fileType = f->fileType;
    r.fileSize = f->fileSize;
    r.filePath = f->filePath;
    r.filePathAbs = f->filePath_Abs;
    r.pkgID = f->pkgID;
    r.title = f->title;
    r.projectID = f->projectID;
    r.projectName = f->projectName;
    r.task_id = f->task_id;
    // Read before the block below, because cal_filestate takes the same non-recursive lock.
    r.fileState = cal_filestate(f);
    {
        ReadLocker l(f->lock);
        const FileTransferDetail& d = f->detail;
        r.startTime = d.startTime;
        r.finishTime = d.finishTime;
        r.lastTime = d.lastTime;
        r.totalPauseTime = d.totalPauseTime;
        r.durationTime = d.durationTime;
        r.remainTime = d.remainTime;
        r.finishSize = d.finishSize;
        r.bitrate = d.bitrate;
        r.percent = d.percent;
    }
    if (r.startTime < 0) r.startTime = 0;
    if (r.finishTime < 0) r.finishTime = 0;
    if (r.lastTime < 0) r.lastTime = 0;
    // The cast turns a negative size into a huge one, so -1 and 1200 of 1000 bytes both become 0.
    if (static_cast<uint64_t>(r.finishSize) > r.fileSize) r.finishSize = 0;
    // The negated range also catches NaN, which fails both comparisons.
    if (!(r.percent >= 0.0f && r.percent <= 100.0f)) r.percent = 0.0f;
    return r;
}
