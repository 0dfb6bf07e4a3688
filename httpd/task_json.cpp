/*
 * Turns the core's tasks, files and events into the JSON text that the routes answer with. Each
 * Build function makes a whole answer, which starts with "error", and leaves the repeated parts to
 * shared writers that add to a JsonOut the caller owns. Tasks and files share one "transfer"
 * block, so both record types must keep the same field names for it. The keep-alive answer is
 * polled, so its task array is kept between calls as finished text, guarded by a mutex, and pasted
 * in while the records stay the same.
 */
#include "httpd/task_json.h"

#include "core/base/json_out.h"

#include <memory>
#include <mutex>

namespace {

// The live figures of a task or a file.
template <typename Record>
void WriteTransfer(JsonOut& out, const Record& r)
{
    // The casts bring the time, size and rate fields to one integer type, whatever width the
    // record gives them. percent goes out in its own type.
    out.Key("transfer").BeginObject();
    out.Member("startTime", static_cast<long long>(r.startTime));
    out.Member("finishTime", static_cast<long long>(r.finishTime));
    out.Member("lastTime", static_cast<long long>(r.lastTime));
    out.Member("totalPauseTime", static_cast<long long>(r.totalPauseTime));
    out.Member("durationTime", static_cast<long long>(r.durationTime));
    out.Member("remainTime", static_cast<long long>(r.remainTime));
    out.Member("finishSize", static_cast<long long>(r.finishSize));
    out.Member("bitrate", static_cast<long long>(r.bitrate));
    out.Member("percent", r.percent);
    out.EndObject();
}

// The task's members after "error" (shared by the object and the
// single-task answer).
void WriteTaskMembers(JsonOut& out, const RealTimeTask& t, bool withTransferFlag)
{
    // The caller opens and closes the object. That lets BuildTaskJson put "error" in front of
    // these members, while WriteTaskObject wraps them alone.
    out.Member("taskId", t.taskId);
    out.Member("taskName", t.taskName);
    out.Member("taskType", t.taskType);
    out.Member("taskSize", static_cast<long long>(t.taskSize));
    out.Member("taskBuildTime", static_cast<long long>(t.taskBuildTime));
    out.Member("taskFinishTime", static_cast<long long>(t.taskFinishTime));
    // The key differs from the field here: pkgID goes out as "packageId", as in the file objects
    // and the package events.
    out.Member("packageId", t.pkgID);
    out.Member("title", t.title);
    out.Member("projectId", t.projectID);
    out.Member("projectName", t.projectName);
    out.Member("fileNum", t.fileNum);
    out.Member("fileNumFile", t.fileNumFile);
    // Left out when empty, so a client must take a missing "tgPath" as a task without one.
    if (!t.tgPath.isEmpty())
        out.Member("tgPath", t.tgPath);
    out.Member("taskState", t.taskState);
    // The task lists ask for this member; the single-task answer and the keep-alive array leave it
    // out.
    if (withTransferFlag)
        out.Member("transferFlag", t.transferFlag);
    WriteTransfer(out, t);
}

// Room for one task object, so long lists grow the buffer once.
constexpr std::size_t kTaskObjectBytes = 640;

}  // namespace

std::string BuildErrorJson(int error)
{
    JsonOut out;
    out.BeginObject().Member("error", error).EndObject();
    return out.Take();
}

std::string BuildAppInfoJson(int error, int appType, const QString& appVersion, const QString& kitVersion,
                             const QString& engineVersion)
{
    JsonOut out;
    out.BeginObject()
        .Member("error", error)
        .Member("appType", appType)
        .Member("appVersion", appVersion)
        .Member("halvoKitVersion", kitVersion)
        .Member("q5wrVersion", engineVersion)
        .EndObject();
    return out.Take();
}

void WriteTaskObject(JsonOut& out, const RealTimeTask& task, bool withTransferFlag)
{
    out.BeginObject();
    WriteTaskMembers(out, task, withTransferFlag);
    out.EndObject();
}

void WriteFileObject(JsonOut& out, const RealTimeFile& f)
{
    out.BeginObject();
    out.Member("fileId", f.fileId);
    out.Member("fileComposition", f.fileComposition);
    out.Member("fileName", f.fileName);
    out.Member("fileType", f.fileType);
    out.Member("fileSize", static_cast<long long>(f.fileSize));
    out.Member("filePath", f.filePath);
    out.Member("filePathAbs", f.filePathAbs);
    out.Member("packageId", f.pkgID);
    out.Member("title", f.title);
    out.Member("projectId", f.projectID);
    out.Member("projectName", f.projectName);
    out.Member("fileState", f.fileState);
    // This key is spelled "task_id", unlike the "taskId" of a task object. Clients read it by that
    // name, so the two cannot be merged.
    out.Member("task_id", f.task_id);
    WriteTransfer(out, f);
    out.EndObject();
}

std::string BuildTaskListJson(int error, int totalNum, const QList<RealTimeTask>& tasks)
{
    JsonOut out;
    // 64 bytes for the object around the array plus an estimate for each task: 10 tasks reserve 64
    // + 6400 = 6464 bytes.
    out.Reserve(64 + kTaskObjectBytes * static_cast<std::size_t>(tasks.size()));
    // totalNum may be larger than the array: a page of 20 out of 120 finished tasks says 120 and
    // lists 20.
    out.BeginObject().Member("error", error).Member("totalNum", totalNum);
    out.Key("tasks").BeginArray();
    for (const RealTimeTask& t : tasks)
        WriteTaskObject(out, t, true);
    out.EndArray().EndObject();
    return out.Take();
}

std::string BuildTaskJson(int error, const RealTimeTask& task)
{
    JsonOut out;
    out.Reserve(kTaskObjectBytes);
    out.BeginObject().Member("error", error);
    WriteTaskMembers(out, task, false);
    out.EndObject();
    return out.Take();
}

std::string BuildFileListJson(int error, const QList<RealTimeFile>& files)
{
    JsonOut out;
    // A file object is estimated at the same size as a task object.
    out.Reserve(64 + kTaskObjectBytes * static_cast<std::size_t>(files.size()));
    out.BeginObject().Member("error", error);
    out.Key("files").BeginArray();
    for (const RealTimeFile& f : files)
        WriteFileObject(out, f);
    out.EndArray().EndObject();
    return out.Take();
}

namespace {

// The "tasks" array of the last keep-alive answer. While nothing changes,
// the task cache hands out its snapshot shared, so a list holding the very
// same records means the same text, which is then reused rather than
// written again for every poll. The kept list holds those records alive, so
// no other list can show their addresses.
struct LastTaskArray {
    // Guards the two members below, which are replaced together so that the text always belongs to
    // the kept list.
    std::mutex mutex;
    QList<RealTimeTask> tasks;
    // Null until the first array is written. Shared and const, so a thread can go on reading its
    // text after another thread has put a new one here.
    std::shared_ptr<const std::string> json;
};

bool SameRecords(const QList<RealTimeTask>& a, const QList<RealTimeTask>& b)
{
    // Compares addresses, not contents, so the cost does not grow with the list. The empty test
    // must come before constFirst, which needs an element; as the sizes are equal, testing a
    // covers b too. Two empty lists count as different, which merely means writing "[]" again.
    return a.size() == b.size() && !a.isEmpty() && &a.constFirst() == &b.constFirst() &&
           &a.constLast() == &b.constLast();
}

std::shared_ptr<const std::string> TaskArrayJson(const QList<RealTimeTask>& tasks)
{
    static LastTaskArray last;
    {
        // The lock covers the look-up and is released before the text is written, so a long list
        // does not hold up other polls. Two threads may then write their arrays at the same time;
        // each returns its own, and the later one stays in the cache.
        std::lock_guard<std::mutex> lock(last.mutex);
        if (last.json && SameRecords(last.tasks, tasks))
            return last.json;
    }
    JsonOut out;
    out.Reserve(2 + kTaskObjectBytes * static_cast<std::size_t>(tasks.size()));
    out.BeginArray();
    for (const RealTimeTask& t : tasks)
        WriteTaskObject(out, t, false);
    out.EndArray();
    auto json = std::make_shared<const std::string>(out.Take());
    std::lock_guard<std::mutex> lock(last.mutex);
    // QList shares its data on assignment, so the kept list has the same addresses as the
    // snapshot, which SameRecords relies on. The extra reference also makes anyone who changes a
    // sharing list detach first, so the records behind the kept text do not change in place.
    last.tasks = tasks;
    last.json = json;
    return json;
}

}  // namespace

std::string BuildKeepAliveJson(int error, const QList<PackageEvent>& packageEvents,
                               const QList<TaskEvent>& taskEvents,
                               const QList<RealTimeTask>& tasks)
{
    // Fetched first because its size goes into the reservation below. The local pointer keeps the
    // text alive until Raw has used it, even if another poll replaces the cached one meanwhile.
    const std::shared_ptr<const std::string> taskArray = TaskArrayJson(tasks);
    JsonOut out;
    // An estimate of 96 bytes for each event: 2 package events and 3 task events give 128 + 480 =
    // 608 bytes, plus the finished task array.
    out.Reserve(128 + 96 * static_cast<std::size_t>(packageEvents.size() + taskEvents.size()) +
                taskArray->size());
    out.BeginObject().Member("error", error);
    out.Key("pkgEvents").BeginArray();
    // The "error" inside an event is the event's own and is separate from the "error" of the whole
    // answer.
    for (const PackageEvent& e : packageEvents) {
        out.BeginObject()
            .Member("packageId", e.pkgID)
            .Member("projectId", e.projectID)
            .Member("event", e.event)
            .Member("error", e.error)
            .EndObject();
    }
    out.EndArray();
    out.Key("taskEvents").BeginArray();
    for (const TaskEvent& e : taskEvents) {
        out.BeginObject()
            .Member("taskId", e.taskID)
            .Member("paramint", e.paramint)
            .Member("event", e.event)
            .Member("error", e.error)
            .EndObject();
    }
    out.EndArray();
    // The array is JSON already, so it goes in with Raw; written as a string it would be quoted
    // and escaped.
    out.Key("tasks").Raw(*taskArray).EndObject();
    return out.Take();
}
