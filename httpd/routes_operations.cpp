// Task operation routes: delete files or tasks, move, set the index,
// start and stop. "taskType" picks the direction; anything else changes
// nothing and answers 0.
#include "core/halvo_core.h"
#include "httpd/body_reader.h"
#include "httpd/httpd_internal.h"
#include "httpd/routes.h"

namespace {

enum class Direction { None, Upload, Download };

// The match is exact and case-sensitive, so "Upload" or a missing type gives None, which
// RunOperation answers with 0.
Direction DirectionOf(const QString& taskType)
{
    if (taskType == QLatin1String("upload"))
        return Direction::Upload;
    if (taskType == QLatin1String("download"))
        return Direction::Download;
    return Direction::None;
}

// The frame around one operation: reads the body, refuses ids that cannot
// be ids, and calls op with the direction and the body.
template <typename Op>
int RunOperation(connection_info_struct* con_info, Op&& op)
{
    // op is captured by reference and lives in the caller's statement, so the frame has to run
    // this lambda before RunOperation returns.
    return RunFrame(con_info, kFrameKey, [con_info, &op](BusyPlace&) {
        const QJsonObject body = BodyObject(con_info->request_body, con_info->body_size);
        const Direction d = DirectionOf(ReadString(body, "taskType"));
        // Leaves before op is called, so no id is tested: an unknown type with a bad id still
        // answers 0, not kHttpdBadId.
        if (d == Direction::None)
            return BuildErrorJson(0);
        // op sees the direction as a bool, true for upload. That is enough, since None has already
        // left above.
        return BuildErrorJson(op(d == Direction::Upload, body));
    });
}

// Calls the upload or the download variant of a core operation on one task.
template <typename Fn, typename... Args>
int CallForTask(bool upload, const QString& taskId, Fn up, Fn down, Args... args)
{
    // The id is tested here for the operations that name one task, so their handlers need no test
    // of their own. The remaining arguments pass through untested.
    if (!IsSafeId(taskId))
        return kHttpdBadId;
    // up and down share the one type Fn, so both variants must have the same signature; a pair
    // that differs does not compile. The extra arguments follow the task id in the order the
    // handler gave them.
    return (g_pHalvoCore->*(upload ? up : down))(taskId, args...);
}

}  // namespace

int HandleDeleteFiles(connection_info_struct* con_info)
{
    return RunOperation(con_info, [](bool upload, const QJsonObject& body) {
        const QList<QString> fileIds = ReadStringList(body, "fileIds");
        // The list is tested before CallForTask tests the task id. Either failure answers
        // kHttpdBadId, and the core is not called.
        if (!AllSafeIds(fileIds))
            return kHttpdBadId;
        return CallForTask(upload, ReadString(body, "taskId"), &HalvoCore::DeleteUploadFiles,
                           &HalvoCore::DeleteDownloadFiles, fileIds);
    });
}

int HandleDeleteTasks(connection_info_struct* con_info)
{
    return RunOperation(con_info, [](bool upload, const QJsonObject& body) {
        const QList<QString> taskIds = ReadStringList(body, "taskIds");
        // The test covers the list before the core sees it, so a refused id cannot leave a part of
        // the tasks deleted. With several tasks there is no single id for CallForTask, hence the
        // direct calls below.
        if (!AllSafeIds(taskIds))
            return kHttpdBadId;
        return upload ? g_pHalvoCore->DeleteUploadTasks(taskIds)
                      : g_pHalvoCore->DeleteDownloadTasks(taskIds);
    });
}

int HandleMoveTask(connection_info_struct* con_info)
{
    return RunOperation(con_info, [](bool upload, const QJsonObject& body) {
        // The "operation" text is turned into the core's value by MoveOperation before the call,
        // so both directions understand the same words.
        return CallForTask(upload, ReadString(body, "taskId"), &HalvoCore::MoveUploadTask,
                           &HalvoCore::MoveDownloadTask, MoveOperation(ReadString(body, "operation")));
    });
}

int HandleSetTaskIndex(connection_info_struct* con_info)
{
    return RunOperation(con_info, [](bool upload, const QJsonObject& body) {
        // A body without "index" falls back to 0, so the call still goes to the core with that
        // index.
        return CallForTask(upload, ReadString(body, "taskId"), &HalvoCore::SetUploadTaskIndex,
                           &HalvoCore::SetDownloadTaskIndex, ReadInt(body, "index", 0));
    });
}

int HandleStartTask(connection_info_struct* con_info)
{
    return RunOperation(con_info, [](bool upload, const QJsonObject& body) {
        // With no extra arguments the pack is empty, and the core method gets the task id alone.
        return CallForTask(upload, ReadString(body, "taskId"), &HalvoCore::StartUploadTask,
                           &HalvoCore::StartDownloadTask);
    });
}

int HandleStopTask(connection_info_struct* con_info)
{
    return RunOperation(con_info, [](bool upload, const QJsonObject& body) {
        return CallForTask(upload, ReadString(body, "taskId"), &HalvoCore::StopUploadTask,
                           &HalvoCore::StopDownloadTask);
    });
}
