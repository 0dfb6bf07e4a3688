// Task query routes: lists, one task, a task's files, speed history.
#include "core/halvo_core.h"
#include "core/base/json_out.h"
#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"

namespace {

const QString kUpload = QStringLiteral("upload");
const QString kDownload = QStringLiteral("download");

int ArgInt(const QMap<QString, QString>& args, const char* name)
{
    // toInt gives 0 for a missing argument, for text that is not a number and for a value beyond
    // int, so a caller cannot tell these from a given 0. Base 10 is fixed: "010" reads as 10, and
    // "0x10" is no number and reads as 0.
    return args.value(QLatin1String(name)).toInt(nullptr, 10);
}

// The upload or download variant of a lookup of one task by "taskType";
// another type looks nothing up and answers 0.
template <typename Fn, typename Out>
int LookupTask(const QString& taskType, const QString& taskId, Fn up, Fn down, Out& out)
{
    // On this return and the next one out is left as the caller built it, so the caller's answer
    // shows an empty list or a freshly built task.
    if (taskType != kUpload && taskType != kDownload)
        return 0;
    if (!IsSafeId(taskId))
        return kHttpdBadId;
    // The type is one of the two by now, so anything that is not upload means download. Fn makes
    // both methods share one signature, and out takes the list or the task that they fill.
    return (g_pHalvoCore->*(taskType == kUpload ? up : down))(taskId, out);
}

}  // namespace

int HandleGetPkgTasks(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QMap<QString, QString> args = QueryArgs(con_info->connection);
        const QString taskType = args.value(QStringLiteral("taskType"));
        const int taskFinish = ArgInt(args, "taskFinish");
        // The package id takes the place of the task id in LookupTask, so it passes the same
        // IsSafeId test and a bad one answers kHttpdBadId.
        const QString pkgId = args.value(QStringLiteral("pkgId"));
        QList<RealTimeTask> list;
        // Finished tasks are never listed by package.
        const int error = taskFinish != 0 ? 0
                                          : LookupTask(taskType, pkgId,
                                                       &HalvoCore::SearchUnfinishedUploadTasks,
                                                       &HalvoCore::SearchUnfinishedDownloadTasks, list);
        // This route has no pages, so the total is simply the length of the list.
        return BuildTaskListJson(error, list.size(), list);
    });
}

int HandleGetTaskList(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QMap<QString, QString> args = QueryArgs(con_info->connection);
        const QString taskType = args.value(QStringLiteral("taskType"));
        const int taskFinish = ArgInt(args, "taskFinish");
        // Page values reach the core as parsed, which means 0 when the request leaves them out.
        const int pageNum = ArgInt(args, "pageNum");
        const int pageSize = ArgInt(args, "pageSize");
        int total = 0;
        int error = 0;
        QList<RealTimeTask> list;
        // Finished tasks are listed for both directions together, so they are asked for without a
        // known type. For example, taskFinish=1 with no taskType gives the finished list,
        // taskFinish=0 with "upload" gives the running uploads, and taskFinish=1 with "upload"
        // matches no branch and answers error 0 with an empty list.
        const bool known = taskType == kUpload || taskType == kDownload;
        if (taskFinish != 0 && !known)
            error = g_pHalvoCore->GetFinishedTaskList(pageNum, pageSize, total, list);
        else if (taskFinish == 0 && taskType == kUpload)
            error = g_pHalvoCore->GetUnfinishedUploadTaskList(pageNum, pageSize, total, list);
        else if (taskFinish == 0 && taskType == kDownload)
            error = g_pHalvoCore->GetUnfinishedDownloadTaskList(pageNum, pageSize, total, list);
        // The total comes from the core and not from the list, which holds just the page asked
        // for.
        return BuildTaskListJson(error, total, list);
    });
}

int HandleGetTask(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QMap<QString, QString> args = QueryArgs(con_info->connection);
        const QString taskType = args.value(QStringLiteral("taskType"));
        const QString taskId = args.value(QStringLiteral("taskId"));
        RealTimeTask task;
        const int error = LookupTask(taskType, taskId, &HalvoCore::GetUploadTask,
                                     &HalvoCore::GetDownloadTask, task);
        // The task members are written even after an error; they then show what the lookup left in
        // the task, so a client must look at "error" first.
        return BuildTaskJson(error, task);
    });
}

int HandleGetFileList(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QMap<QString, QString> args = QueryArgs(con_info->connection);
        const QString taskType = args.value(QStringLiteral("taskType"));
        const QString taskId = args.value(QStringLiteral("taskId"));
        QList<RealTimeFile> list;
        // The id names the task whose files are wanted. A refused id or an unknown type leaves the
        // list empty, and the answer still has its "files" array.
        const int error = LookupTask(taskType, taskId, &HalvoCore::GetUploadFileList,
                                     &HalvoCore::GetDownloadFileList, list);
        return BuildFileListJson(error, list);
    });
}

int HandleGetTaskbitrateList(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey | kFrameActivationGate, [con_info](BusyPlace&) {
        const QMap<QString, QString> args = QueryArgs(con_info->connection);
        const QString taskId = args.value(QStringLiteral("taskId"));
        const QString taskType = args.value(QStringLiteral("taskType"));
        const int start = ArgInt(args, "start");
        int cycle = 0;
        QList<int> samples;
        // ReadBitRate finds the history by the task id alone. The type is not tested here; it is
        // just handed back in the answer.
        const int error = IsSafeId(taskId) ? g_pHalvoCore->ReadBitRate(taskId, start, cycle, samples)
                                           : kHttpdBadId;
        JsonOut out;
        out.BeginObject().Member("error", error);
        // The history members appear only on success, so a failed answer is the "error" member
        // alone. Samples {10, 20} give "bitrate":[10,20].
        if (error == 0) {
            out.Key("bitrate").BeginArray();
            for (int s : samples)
                out.Int(s);
            out.EndArray();
            out.Member("cycle", cycle).Member("taskId", taskId).Member("taskType", taskType);
        }
        out.EndObject();
        return out.Take();
    });
}
