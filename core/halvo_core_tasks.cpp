// HalvoCore: task creation, task queries and task operations over the
// session's schedulers, task store and the snapshot cache.
#include "core/halvo_core.h"

#include "core/session_support.h"
#include "core/task_creation.h"
#include "core/task_operations.h"

TaskEventEmitter HalvoCore::TaskEventSink()
{
    // The returned callable holds a plain pointer to this object, so it must not be called after
    // the object is destroyed. The signal is emitted on whichever thread calls it.
    return [this](const QString& taskId, int paramint, int event, int error) {
        emit event_task(taskId, paramint, event, error);
    };
}

// This is the common path of the queries and operations below. A TaskOperations is built on the
// stack for each call, from the parts that WithSessionParts hands over, and is gone when the body
// returns. The body must not keep the reference, and its int is handed back as the result.
int HalvoCore::WithTaskOperations(const std::function<int(TaskOperations&)>& body)
{
    return WithSessionParts([&](const TaskParts& parts) {
        TaskOperations ops(*this, parts, TaskEventSink());
        return body(ops);
    });
}

TaskFactory HalvoCore::MakeTaskFactory()
{
    // The factory is given a way to reach the session parts instead of the parts themselves, so it
    // enters WithSessionParts when it needs them. WithTaskOperations, in contrast, enters once
    // around the whole operation. Both callables capture this, so the factory must not outlive the
    // object.
    return TaskFactory(
        *this, [this](const TaskPartsBody& body) { return WithSessionParts(body); }, TaskEventSink());
}

// ---- creation ------------------------------------------------------------

int HalvoCore::CreateUploadTask(const QString& pkgId, int start, RealTimeTask& task)
{
    // The temporary factory lives until the end of the full expression, so it covers the whole
    // call. The type of the first argument picks the overload: a single QString is a package id, a
    // list holds file ids.
    return MakeTaskFactory().CreateUploadTask(pkgId, start, task);
}

int HalvoCore::CreateUploadTask(const QList<QString>& fileIds, int start, RealTimeTask& task)
{
    return MakeTaskFactory().CreateUploadTask(fileIds, start, task);
}

int HalvoCore::CreateUploadTask(const QString& tgPath, const QString& pkgId, int start,
                                RealTimeTask& task)
{
    // Both leading arguments are QString, so swapping the path and the package id would still
    // compile. Their order must match the factory's.
    return MakeTaskFactory().CreateUploadTask(tgPath, pkgId, start, task);
}

int HalvoCore::CreateDownloadTask(const QString& pkgId, int start, RealTimeTask& task)
{
    return MakeTaskFactory().CreateDownloadTask(pkgId, start, task);
}

int HalvoCore::CreateDownloadTask(const QList<QString>& fileIds, int start, RealTimeTask& task)
{
    return MakeTaskFactory().CreateDownloadTask(fileIds, start, task);
}

int HalvoCore::GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files)
{
    // The empty body returns 0, so a nonzero guard can only come from WithSessionParts itself.
    // That code is returned before the factory is made, and files is left as the caller passed it.
    const int guard = WithSessionParts([](const TaskParts&) { return 0; });
    if (guard != 0)
        return guard;
    return MakeTaskFactory().GetUploadPackageFiles(pkgId, files);
}

// ---- queries ---------------------------------------------------------------

int HalvoCore::GetUnfinishedUploadTaskList(int pageNum, int pageSize, int& total,
                                           QList<RealTimeTask>& list)
{
    // The leading number is the direction, 0 for upload and 1 for download, as in the other shared
    // TaskOperations calls below. Each such upload and download pair differs only in it, so a
    // wrong digit compiles and addresses the other side.
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.GetUnfinishedTaskList(0, pageNum, pageSize, total, list); });
}

int HalvoCore::GetUnfinishedDownloadTaskList(int pageNum, int pageSize, int& total,
                                             QList<RealTimeTask>& list)
{
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.GetUnfinishedTaskList(1, pageNum, pageSize, total, list); });
}

int HalvoCore::GetFinishedTaskList(int pageNum, int pageSize, int& total, QList<RealTimeTask>& list)
{
    // No direction is passed here, so one total and one list come back for the query.
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.GetFinishedTaskList(pageNum, pageSize, total, list); });
}

int HalvoCore::GetUploadTask(const QString& taskId, RealTimeTask& task)
{
    // The int is only the status. The task itself comes back through the reference, which the
    // lambda captures from the caller.
    return WithTaskOperations([&](TaskOperations& ops) { return ops.GetTask(0, taskId, task); });
}

int HalvoCore::GetDownloadTask(const QString& taskId, RealTimeTask& task)
{
    return WithTaskOperations([&](TaskOperations& ops) { return ops.GetTask(1, taskId, task); });
}

int HalvoCore::GetUploadFileList(const QString& taskId, QList<RealTimeFile>& list)
{
    return WithTaskOperations([&](TaskOperations& ops) { return ops.GetFileList(0, taskId, list); });
}

int HalvoCore::GetDownloadFileList(const QString& taskId, QList<RealTimeFile>& list)
{
    return WithTaskOperations([&](TaskOperations& ops) { return ops.GetFileList(1, taskId, list); });
}

int HalvoCore::SearchUnfinishedUploadTasks(const QString& pkgId, QList<RealTimeTask>& list)
{
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.SearchUnfinishedTasks(0, pkgId, list); });
}

int HalvoCore::SearchUnfinishedDownloadTasks(const QString& pkgId, QList<RealTimeTask>& list)
{
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.SearchUnfinishedTasks(1, pkgId, list); });
}

int HalvoCore::GetTransferringTaskList(QList<RealTimeTask>& list)
{
    // Like the finished list, this query takes no direction, and it has no paging either: the
    // caller gets a list without a total.
    return WithTaskOperations([&](TaskOperations& ops) { return ops.GetTransferringTaskList(list); });
}

// ---- operations ------------------------------------------------------------

int HalvoCore::DeleteUploadFiles(const QString& taskId, const QList<QString>& fileIds)
{
    // TaskOperations takes a QStringList, so the ids are converted first. An empty list is not
    // filtered out here and reaches DeleteFiles as it is.
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.DeleteFiles(0, taskId, QStringList(fileIds)); });
}

int HalvoCore::DeleteDownloadFiles(const QString& taskId, const QList<QString>& fileIds)
{
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.DeleteFiles(1, taskId, QStringList(fileIds)); });
}

int HalvoCore::DeleteUploadTasks(const QList<QString>& taskIds)
{
    // Deleting whole tasks goes through a separate method for each direction instead of a
    // direction number, so a change to one side does not carry over to the other.
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.DeleteUploadTasks(QStringList(taskIds)); });
}

int HalvoCore::DeleteDownloadTasks(const QList<QString>& taskIds)
{
    return WithTaskOperations(
        [&](TaskOperations& ops) { return ops.DeleteDownloadTasks(QStringList(taskIds)); });
}

int HalvoCore::MoveUploadTask(const QString& taskId, int op)
{
    // The value of op is forwarded unchanged, and its meaning and any check on it belong to
    // MoveTask.
    return WithTaskOperations([&](TaskOperations& ops) { return ops.MoveTask(0, taskId, op); });
}

int HalvoCore::MoveDownloadTask(const QString& taskId, int op)
{
    return WithTaskOperations([&](TaskOperations& ops) { return ops.MoveTask(1, taskId, op); });
}

int HalvoCore::SetUploadTaskIndex(const QString& taskId, int index)
{
    // The index is passed on without a bounds check here, so the result for a position outside the
    // list is up to SetTaskIndex.
    return WithTaskOperations([&](TaskOperations& ops) { return ops.SetTaskIndex(0, taskId, index); });
}

int HalvoCore::SetDownloadTaskIndex(const QString& taskId, int index)
{
    return WithTaskOperations([&](TaskOperations& ops) { return ops.SetTaskIndex(1, taskId, index); });
}

int HalvoCore::StartUploadTask(const QString& taskId)
{
    // Starting has its own method for each direction, while stopping shares StopTask and tells the
    // sides apart by 0 and 1.
    return WithTaskOperations([&](TaskOperations& ops) { return ops.StartUploadTask(taskId); });
}

int HalvoCore::StartDownloadTask(const QString& taskId)
{
    return WithTaskOperations([&](TaskOperations& ops) { return ops.StartDownloadTask(taskId); });
}

int HalvoCore::StopUploadTask(const QString& taskId)
{
    return WithTaskOperations([&](TaskOperations& ops) { return ops.StopTask(0, taskId); });
}

int HalvoCore::StopDownloadTask(const QString& taskId)
{
    // The 1 selects the download side, so an upload's id must go through StopUploadTask instead.
    return WithTaskOperations([&](TaskOperations& ops) { return ops.StopTask(1, taskId); });
}
