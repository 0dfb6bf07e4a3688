// Live records of scheduled tasks and files, their value snapshots and the
// rule that derives a task's state from its files.
#pragma once

#include <QList>
#include <shared_mutex>
#include <QString>

#include <cstdint>

#include "halvokit/halvokit.h"

#include <mutex>

// The records' read-write locks (non-recursive).
using ReadLocker = std::shared_lock<std::shared_mutex>;
using WriteLocker = std::unique_lock<std::shared_mutex>;

// File and task states share one set of values.
enum FileState {
    FILE_WAITING = 0,
    FILE_TRANSFERRING = 1,
    FILE_FINISHED = 2,
    FILE_INTERRUPTED = 3,
    FILE_STOPPED = 4,
    FILE_STARTING = 5,
};

struct DispatchFile {
    QString fileID;
    int fileComposition = 0;
    QString fileName;
    int fileType = 0;
    uint64_t fileSize = 0;
    QString filePath;
    QString filePath_Abs;
    QString pkgID;
    QString title;
    QString projectID;
    QString projectName;
    int fileState = 0;
    int64_t file_startTime = 0;
    int64_t file_finishTime = 0;
    uint64_t file_totalPauseTime = 0;
    QString task_id;
    FileTransferDetail detail{};
    int dirty = 0;
    int downloadable = 0;
    // Guards fileState, dirty, detail and downloadable.
    std::shared_mutex lock;

    DispatchFile() = default;
    DispatchFile(const DispatchFile&) = delete;
    DispatchFile& operator=(const DispatchFile&) = delete;
};

struct DispatchTask {
    QString task_id;
    QString task_name;
    int task_type = 0;
    uint64_t task_size = 0;
    int64_t task_buildTime = 0;
    int64_t task_startTime = 0;
    int64_t task_finishTime = 0;
    uint64_t task_totalPauseTime = 0;
    QString pkgID;
    QString title;
    QString projectID;
    QString projectName;
    int fileNum = 0;
    int fileNumFile = 0;
    QString tgPath;
    int error = 0;
    // Owned; freed by destroy_task.
    QList<DispatchFile*> files;
    // Guards files (and the one write of task_finishTime by cal_taskstate).
    std::shared_mutex lock;

    DispatchTask() = default;
    DispatchTask(const DispatchTask&) = delete;
    DispatchTask& operator=(const DispatchTask&) = delete;
};

struct RealTimeTask {
    QString taskId;
    QString taskName;
    int taskType = 0;
    uint64_t taskSize = 0;
    int64_t taskBuildTime = 0;
    int64_t taskFinishTime = 0;
    QString pkgID;
    QString title;
    QString projectID;
    QString projectName;
    int fileNum = 0;
    int fileNumFile = 0;
    QString tgPath;
    int taskState = 0;
    int transferFlag = 0;
    int64_t startTime = 0;
    int64_t finishTime = 0;
    int64_t lastTime = 0;
    int64_t totalPauseTime = 0;
    int64_t durationTime = 0;
    int64_t remainTime = 0;
    int64_t finishSize = 0;
    int64_t bitrate = 0;
    float percent = 0.0f;
};

struct RealTimeFile {
    QString fileId;
    int fileComposition = 0;
    QString fileName;
    int fileType = 0;
    uint64_t fileSize = 0;
    QString filePath;
    QString filePathAbs;
    QString pkgID;
    QString title;
    QString projectID;
    QString projectName;
    int fileState = 0;
    QString task_id;
    int64_t startTime = 0;
    int64_t finishTime = 0;
    int64_t lastTime = 0;
    int64_t totalPauseTime = 0;
    int64_t durationTime = 0;
    int64_t remainTime = 0;
    int64_t finishSize = 0;
    int64_t bitrate = 0;
    float percent = 0.0f;
};

// The task's state from its files: 1, 5, 0, 3, 4 by priority; all finished
// (or no files) is 2 and stamps task_finishTime once. Takes the task's lock.
int cal_taskstate(DispatchTask* task);
// fileState under the file's read lock.
int cal_filestate(DispatchFile* file);
// Sets fileState and marks the detail for refresh, under the write lock.
void update_filestate(DispatchFile* file, int state);
// Frees the task and every file still in its list; null does nothing.
void destroy_task(DispatchTask* task);
void destroy_file(DispatchFile* file);

// A file's snapshot from its kept detail, with out-of-range figures zeroed.
// Takes the file's read lock.
RealTimeFile make_realtime_file(DispatchFile* file);
// A task's identity, package fields, state and last error; figures all 0.
RealTimeTask make_realtime_task(DispatchTask* task);
