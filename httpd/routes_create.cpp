// Package and task creation routes.
#include "core/halvo_core.h"
#include "core/base/json_out.h"
#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"

namespace {

// The server could not give what a task needs (the core's own code for
// it): an upload task that came out empty was not made.
constexpr int kNoUploadTask = kCoreServerResultBase + 1;

// An upload of a package never answers success without a task: the page
// would take the package for queued when nothing will send it.
int UploadResult(int error, const RealTimeTask& task)
{
    // Only a success without a task id is changed; a real error passes through as it is. Error 0
    // with an empty id gives kNoUploadTask, error 0 with an id stays 0, and error 7 stays 7.
    return (error == 0 && task.taskId.isEmpty()) ? kNoUploadTask : error;
}

}  // namespace

int HandleNewPackage(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QJsonObject body = BodyObject(con_info->request_body, con_info->body_size);
        const QString projectId = ReadString(body, "projectId");
        const QString title = ReadString(body, "title");
        const QString notes = ReadString(body, "notes");
        const QList<QString> receiverIds = ReadStringList(body, "receiverIds");
        const QList<QString> fileNames = ReadStringList(body, "fileNames");
        const QList<QString> folderNames = ReadStringList(body, "folderNames");
        const int newTask = ReadInt(body, "new-task", 0);
        QString pkgId;
        // Fills pkgId, which the upload below needs, so the two core calls cannot change places.
        const int r = g_pHalvoCore->CreatePackageV3(projectId, title, notes, receiverIds, fileNames,
                                                    folderNames, 1, pkgId);
        // Without a package there is nothing to upload, so the answer carries just the error and
        // pkgId, with no task.
        if (r != 0) {
            JsonOut out;
            out.BeginObject().Member("error", r).Member("pkgId", pkgId).EndObject();
            return out.Take();
        }
        RealTimeTask task;
        // The flag is turned round: a new-task of 1 passes 0, and any other value, including the
        // default 0, passes 1. The package made above stays even if this call fails.
        const int e = g_pHalvoCore->CreateUploadTask(pkgId, newTask == 1 ? 0 : 1, task);
        return BuildTaskJson(UploadResult(e, task), task);
    });
}

int HandleNewTask(connection_info_struct* con_info)
{
    return RunFrame(con_info, kFrameKey, [con_info](BusyPlace&) {
        const QJsonObject body = BodyObject(con_info->request_body, con_info->body_size);
        const QString taskType = ReadString(body, "taskType");
        const QString pkgId = ReadString(body, "pkgId");
        const QList<QString> fileIds = ReadStringList(body, "fileIds");
        const int start = ReadInt(body, "start", 0);
        RealTimeTask task;
        int r = 0;
        const bool upload = taskType == QLatin1String("upload");
        const bool download = taskType == QLatin1String("download");
        // Comes first in the chain so that no core call sees a refused id. Only the ids that will
        // be used are checked: with a pkgId the fileIds are ignored, both here and in the branches
        // below.
        if ((upload || download) && !(pkgId.isEmpty() ? AllSafeIds(fileIds) : IsSafeId(pkgId)))
            r = kHttpdBadId;
        else if (upload && !pkgId.isEmpty())
            r = UploadResult(g_pHalvoCore->CreateUploadTask(pkgId, start, task), task);
        else if (upload)
            r = g_pHalvoCore->CreateUploadTask(fileIds, start, task);
        else if (download && !pkgId.isEmpty())
            r = g_pHalvoCore->CreateDownloadTask(pkgId, start, task);
        else if (download)
            r = g_pHalvoCore->CreateDownloadTask(fileIds, start, task);
        // After a refused id the task is still as constructed, and r tells the page why.
        return BuildTaskJson(r, task);
    });
}
