// Task queries and operations: task and file lists from the snapshot cache,
// the schedulers and the task store, and the steering of queued tasks
// (delete, move, position, start, stop). HalvoCore's task operations run
// the session guard and hand TaskOperations the live parts.
#ifndef VELBROOK_CORE_TASK_OPERATIONS_H
#define VELBROOK_CORE_TASK_OPERATIONS_H

#include "core/task_creation.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

class HalvoCore;

// direction: 0 upload, 1 download.
class TaskOperations {
public:
    TaskOperations(HalvoCore& core, const TaskParts& parts, TaskEventEmitter emitter);

    int GetUnfinishedTaskList(int direction, int pageNum, int pageSize, int& total,
                              QList<RealTimeTask>& list);
    int GetFinishedTaskList(int pageNum, int pageSize, int& total, QList<RealTimeTask>& list);
    int GetTask(int direction, const QString& taskId, RealTimeTask& task);
    int GetFileList(int direction, const QString& taskId, QList<RealTimeFile>& list);
    int SearchUnfinishedTasks(int direction, const QString& pkgId, QList<RealTimeTask>& list);
    int GetTransferringTaskList(QList<RealTimeTask>& list);
    int DeleteFiles(int direction, const QString& taskId, const QStringList& fileIds);
    int DeleteUploadTasks(const QStringList& taskIds);
    int DeleteDownloadTasks(const QStringList& taskIds);
    int MoveTask(int direction, const QString& taskId, int op);
    int SetTaskIndex(int direction, const QString& taskId, int index);
    int StartUploadTask(const QString& taskId);
    int StartDownloadTask(const QString& taskId);
    int StopTask(int direction, const QString& taskId);

private:
    HalvoDispatch* Scheduler(int direction) const;
    // Finished tasks whose store write failed (direction -1: both), newest
    // first.
    QList<RealTimeTask> UnsavedFinishedTasks(int direction) const;
    int GetFinishedWithUnsaved(const QList<RealTimeTask>& unsaved, int pageNum, int pageSize,
                               int& total, QList<RealTimeTask>& list);
    // Appends the finished stored tasks at positions [from, to) of the
    // store's finished list (pageSize 0: all of them) whose ids are not in
    // skip; count gets the store's finished total.
    void AppendStoredFinished(long long from, long long to, int pageSize, const QSet<QString>& skip,
                              int& count, QList<RealTimeTask>& list);

    HalvoCore& m_core;
    TaskParts m_parts;
    TaskEventEmitter m_emit;
};

// A stored task as the web page sees it: its computed state, and figures
// from its stored times when it is finished (else all 0).
RealTimeTask StoredRealTimeTask(DispatchTask* task);
RealTimeFile StoredRealTimeFile(DispatchFile* file);
// Positions [(page - 1) * size, page * size) of list, or all of it when
// page or size is 0, appended to out.
void AppendPage(const QList<RealTimeTask>& list, int pageNum, int pageSize,
                QList<RealTimeTask>& out);

#endif
