/*
 * Builds upload and download tasks from a server package or a list of file ids, stores them and
 * hands them to the scheduler of their direction. FromPackage and FromFileIds query the server
 * outside the m_withParts body that commits, then fill a DispatchTask and pass it to
 * CommitAndQueue. There one m_withParts body runs Commit, which tests, names, stores and appends
 * the task, and then Queued, which informs the cache and the emitter and may start it. The task
 * belongs to the creating function until Commit receives it; a failure destroys it, and success
 * leaves it with the scheduler.
 */
#include "core/task_creation.h"

#include "core/halvo_core.h"
#include "core/base/trace_log.h"
#include "dispatch/HalvoCache.h"
#include "dispatch/HalvoDao.h"
#include "dispatch/HalvoDispatch.h"
#include "dispatch/IdBuffers.h"

#include <QDateTime>
#include <QSet>
#include <QThread>
#include <QTime>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Serialises the step from the queued-files test to the append, so two
// creations for the same files (or the same first file in the same second)
// cannot both pass it.
std::mutex g_createLock;

// How many task ids are tried before a store failure is believed.
constexpr int kTaskIdAttempts = 16;

// strnlen bounds the read, so a field filled to its last byte without a terminator is still read
// only within its size.
QString Text(const char* field, size_t size)
{
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, size)));
}

QString PackageIdOf(const FileStat_t& r) { return Text(r.package_id, sizeof r.package_id); }
QString FileIdOf(const FileStat_t& r) { return Text(r.id, sizeof r.id); }

void SetPackageFields(DispatchTask* task, const PackageStat_t& p)
{
    task->pkgID = Text(p.id, sizeof p.id);
    task->title = Text(p.title, sizeof p.title);
    task->projectID = Text(p.project_id, sizeof p.project_id);
    task->projectName = Text(p.project_name, sizeof p.project_name);
}

// The cast keeps the low 32 bits, so the value stays between 0 and 4294967295.
int64_t NowSeconds()
{
    return static_cast<int64_t>(static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch()));
}

}  // namespace

// The caller owns the returned record until it is appended to a task. Both callers here pass an
// empty taskId, because the id is only settled in Commit, which then writes it into each file.
DispatchFile* MakeDispatchFile(const FileStat_t& r, const PackageStat_t& p, const QString& taskId)
{
    auto* f = new DispatchFile();
    f->fileID = FileIdOf(r);
    f->fileComposition = r.composition;
    f->fileName = Text(r.name, sizeof r.name);
    f->fileType = r.type;
    f->fileSize = static_cast<uint64_t>(r.size);
    f->filePath = Text(r.path, sizeof r.path);
    f->filePath_Abs = Text(r.abs_path, sizeof r.abs_path);
    f->pkgID = Text(p.id, sizeof p.id);
    f->title = Text(p.title, sizeof p.title);
    f->projectID = Text(p.project_id, sizeof p.project_id);
    f->projectName = Text(p.project_name, sizeof p.project_name);
    f->fileState = FILE_INTERRUPTED;
    f->task_id = taskId;
    std::memset(&f->detail, 0, sizeof f->detail);
    f->dirty = 1;
    f->downloadable = 0;
    return f;
}

TaskFactory::TaskFactory(HalvoCore& core, TaskPartsRunner withParts, TaskEventEmitter emitter,
                         int retryPauseMs)
    : m_core(core), m_withParts(std::move(withParts)), m_emit(std::move(emitter)),
      m_retryPauseMs(retryPauseMs)
{
}

QString TaskFactory::TaskIdCandidate(const QString& base, int attempt)
{
    // Both branches keep the id within HLVC_ID_SIZE - 1 characters. Base "1700000000abc" gives
    // itself for attempt 0 and "1700000000abc-2" for attempt 2; a long base is shortened to make
    // room, so the suffix that tells the attempts apart is never cut off.
    if (attempt <= 0)
        return base.left(HLVC_ID_SIZE - 1);
    const QString suffix = QLatin1Char('-') + QString::number(attempt);
    return base.left(HLVC_ID_SIZE - 1 - suffix.size()) + suffix;
}

namespace {

// Any type other than 0 selects the download scheduler.
HalvoDispatch* SchedulerOf(const TaskParts& parts, int type)
{
    return type == 0 ? parts.upload : parts.download;
}

// Lets FromPackage ask the runner for its verdict without doing any work on the parts.
int NoBody(const TaskParts&)
{
    return 0;
}

}  // namespace

// Returns the first success or the last failure code. With repeat, n attempts have n - 1 pauses
// between them, and finalLine is traced once they are used up; without repeat, a failure goes
// straight back with no trace line.
int TaskFactory::Query(bool repeat, const std::function<int()>& query,
                       const std::function<QString(int, int)>& retryLine,
                       const std::function<QString(int)>& finalLine)
{
    const int attempts = repeat ? kRepeatedQueryAttempts : 1;
    int code = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        code = query();
        if (code == 0)
            return 0;
        if (!repeat)
            return code;
        if (attempt == attempts)
            break;
        TraceDebug(retryLine(code, attempt));
        if (m_retryPauseMs > 0)
            QThread::msleep(static_cast<unsigned long>(m_retryPauseMs));
    }
    TraceDebug(finalLine(code));
    return code;
}

// Appends the records of all pages to files and succeeds only when their number equals the total
// the server announced. On failure files may already hold earlier pages, so callers must drop it
// when the code is not 0.
int TaskFactory::FetchPages(int op, const QString& pkgId, bool repeat, Creator creator,
                            std::vector<FileStat_t>& files)
{
    const bool gate = creator == Creator::GateUpload;
    const QString tag = gate ? QStringLiteral("[CreateUploadTask] get package: ")
                             : QStringLiteral("[CreateDownloadTask] get pkg: ");
    const auto retryLine = [&](int code, int n) {
        return tag + pkgId + QStringLiteral(" files fail: ") + QString::number(code) +
               QStringLiteral(", retrying ") + QString::number(n) + QStringLiteral(" ...");
    };
    const auto finalLine = [&](int code) {
        return gate ? QStringLiteral("get pkg: ") + pkgId + QStringLiteral(" files fail: ") +
                          QString::number(code)
                    : QStringLiteral("[CreateDownloadTask] get pkg: ") + pkgId +
                          QStringLiteral(" files fail return");
    };

    QSet<QString> seen;
    long long count = 0;
    // Pages of 100, 100 and 50 records with a total of 250 end the loop after page 3. A first page
    // with no records and a total of 0 is a success with files left empty, which the caller has to
    // judge.
    for (int page = 1;; ++page) {
        int total = 0;
        std::vector<FileStat_t> records;
        const int code = Query(
            repeat,
            [&] {
                // Reset for each attempt, so that nothing a failed attempt left behind enters the
                // count.
                records.clear();
                total = 0;
                return m_core.GetPackageFilesOnServer(op, pkgId, page, kPackageFilePageSize, total,
                                                      records);
            },
            retryLine, finalLine);
        if (code != 0)
            return code;
        // The set only tells whether a page brought any new id; a repeated record is still
        // appended and counted.
        int fresh = 0;
        for (const FileStat_t& r : records) {
            const QString id = FileIdOf(r);
            if (!seen.contains(id)) {
                seen.insert(id);
                ++fresh;
            }
            files.push_back(r);
        }
        count += static_cast<long long>(records.size());
        if (count == total)
            return 0;
        // Pages that can never add up to the total (an empty or repeated
        // page, more records than announced) end here instead of looping.
        if (records.empty() || fresh == 0 || count > total) {
            TraceDebug(QStringLiteral("[GetPackageFiles] pkg: ") + pkgId +
                       QStringLiteral(" pages do not add up: ") + QString::number(count) +
                       QStringLiteral(" of ") + QString::number(total));
            return kTaskServerUnusable;
        }
    }
}

int TaskFactory::GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files)
{
    return FetchPages(kOpUpload, pkgId, false, Creator::UploadPackage, files);
}

// Takes ownership of task: every failure path destroys it, so the caller must not touch it after a
// non-zero result. On success record holds a copy of its details, for use once the scheduler has
// the task.
int TaskFactory::Commit(const TaskParts& parts, DispatchTask* task, int storeFailure,
                        const QStringList& fileIds, RealTimeTask& record)
{
    HalvoDispatch* scheduler = SchedulerOf(parts, task->task_type);
    // Held until return, so the queue test, the choice of id, the insert and the append form one
    // step.
    std::lock_guard<std::mutex> guard(g_createLock);
    if (scheduler->FileIsInTaskQueue(fileIds)) {
        destroy_task(task);
        return kTaskFilesQueued;
    }
    // The creation time's seconds followed by the first file id, so that
    // the id and task_buildTime always agree.
    const QString first = fileIds.isEmpty() ? QString() : fileIds.first();
    char base[HLVC_ID_SIZE] = {0};
    // Build time 1700000000 and first file id "abc" give "1700000000abc"; snprintf cuts a longer
    // text to fit base.
    std::snprintf(base, sizeof base, "%lld%s", static_cast<long long>(task->task_buildTime),
                  first.toUtf8().constData());
    const QString baseId = QString::fromUtf8(base);
    const QStringList upIds = parts.upload->TaskIds();
    const QStringList downIds = parts.download->TaskIds();
    bool stored = false;
    for (int attempt = 0; attempt < kTaskIdAttempts && !stored; ++attempt) {
        const QString id = TaskIdCandidate(baseId, attempt);
        // An id known to either scheduler is skipped without asking the store, but it still uses
        // up one of the attempts.
        if (upIds.contains(id) || downIds.contains(id))
            continue;
        task->task_id = id;
        // The files must carry the same id as the task before the insert, and again after each
        // change of candidate.
        for (DispatchFile* f : task->files)
            f->task_id = id;
        // A store refusal here is most often an id already stored (a task
        // of the same first file made within this second): try the next.
        stored = parts.dao->InsertDispatchTask(task);
    }
    if (!stored) {
        destroy_task(task);
        return storeFailure;
    }
    // Read before the append: from then on the scheduler owns the task.
    record = make_realtime_task(task);
    if (scheduler->AppendDispatchTask(task) != 0) {
        // Takes the stored task back out, so that the store does not keep a task no scheduler
        // runs. The id comes from record, which was filled before the append.
        parts.dao->DeleteDispatchTask(record.taskId);
        destroy_task(task);
        return kTaskSchedulerRefused;
    }
    return 0;
}

// Starts the task only if the plan setting of its direction allows it now. A start of 0 and any
// mode not handled here leave it queued.
void TaskFactory::StartByPlan(const TaskParts& parts, int type, const QString& taskId, int start)
{
    if (start == 0)
        return;
    if (type == 1) {
        if (m_core.GetDownloadPlanMode() == 0)
            parts.download->StartDispatchTask(taskId);
        return;
    }
    const int mode = m_core.GetUploadPlanMode();
    if (mode == 0) {
        parts.upload->StartDispatchTask(taskId);
    } else if (mode == 2) {
        // Only times of day are compared: with a plan of 22:00:00 the task starts at 23:00 but not
        // at 01:00. A text that does not parse gives an invalid time and leaves the task queued.
        const QTime plan = QTime::fromString(m_core.GetUploadPlanTime(), QStringLiteral("hh:mm:ss"));
        if (plan.isValid() && QTime::currentTime() > plan)
            parts.upload->StartDispatchTask(taskId);
    }
}

// Runs in three stages: the package record, then its files page by page, then one task holding
// them all. Nothing is allocated before the queries have succeeded, so the early returns have
// nothing to free.
int TaskFactory::FromPackage(Creator creator, const QString& pkgId, const QString& tgPath,
                             int start, RealTimeTask& out)
{
    const bool download = creator == Creator::DownloadPackage;
    const int op = download ? kOpDownload : kOpUpload;
    // Package uploads ask the server once; gate uploads and downloads go through the repeated
    // query.
    const bool repeat = creator != Creator::UploadPackage;

    // Asked before the server queries, so that a refusal by the runner ends the call without
    // network work. CommitAndQueue enters the runner again, since this answer may no longer hold
    // by then.
    int code = m_withParts(NoBody);
    if (code != 0)
        return code;

    PackageStat_t package;
    std::memset(&package, 0, sizeof package);
    const QString tag = download ? QStringLiteral("[CreateDownloadTask] get pkg: ")
                                 : QStringLiteral("[CreateUploadTask] get package: ");
    code = Query(
        repeat, [&] { return m_core.GetPackageOnServer(op, pkgId, package); },
        [&](int c, int n) {
            return tag + pkgId + QStringLiteral(" fail: ") + QString::number(c) +
                   QStringLiteral(", retrying ") + QString::number(n) + QStringLiteral(" ...");
        },
        [&](int) {
            return download ? QStringLiteral("[CreateDownloadTask] get package fail return")
                            : QStringLiteral("get package fail return");
        });
    if (code != 0)
        return code;

    std::vector<FileStat_t> records;
    code = FetchPages(op, pkgId, repeat, creator, records);
    if (code != 0)
        return code;
    // For a download this returns 0 without making a task and leaves out unchanged, so a result of
    // 0 alone does not prove that a task exists.
    if (records.empty()) {
        // Nothing to download is no fault; an upload package the server
        // lists without files would be reported as uploaded when it is not.
        return download ? 0 : kTaskServerUnusable;
    }

    QStringList ids;
    auto* task = new DispatchTask();
    task->task_name = Text(records.front().name, sizeof records.front().name);
    task->task_type = download ? 1 : 0;
    task->task_buildTime = NowSeconds();
    SetPackageFields(task, package);
    task->fileNumFile = package.files_num_file;
    task->tgPath = creator == Creator::GateUpload ? tgPath : QString();
    for (const FileStat_t& r : records) {
        ids.append(FileIdOf(r));
        task->task_size += static_cast<uint64_t>(r.size);
        // The empty task id is a placeholder until Commit has picked one.
        task->files.append(MakeDispatchFile(r, package, QString()));
    }
    task->fileNum = ids.size();

    const int failure = creator == Creator::UploadPackage ? kTaskUploadStoreFailed : kTaskStoreFailed;
    return CommitAndQueue(task, failure, ids, ids, download, start, out);
}

// Must run inside an m_withParts body and after Commit succeeded, as it uses the cache, the
// library handle and the schedulers. The cache and the emitter learn of the task before
// StartByPlan can start it.
void TaskFactory::Queued(const TaskParts& parts, const RealTimeTask& record,
                         const QStringList& ids, bool resetPackage, int start)
{
    if (record.taskType == 1) {
        // True only for a task made from a whole download package; a task made from chosen file
        // ids resets the transfer detail of those files alone.
        if (resetPackage)
            m_core.ResetDownloadPKGOnServer(record.pkgID);
        const IdBuffers buffers(ids);
        HLVC_ResetFilesTransferDetail(parts.handle, 1, buffers.data(), buffers.count());
        parts.cache->NewDownloadTask(record);
        m_emit(record.taskId, 0, 257, 0);
    } else {
        parts.cache->NewUploadTask(record);
        m_emit(record.taskId, 0, 1, 0);
    }
    StartByPlan(parts, record.taskType, record.taskId, start);
}

int TaskFactory::CommitAndQueue(DispatchTask* task, int storeFailure, const QStringList& fileIds,
                                const QStringList& resetIds, bool resetPackage, int start,
                                RealTimeTask& out)
{
    // Tells two failures apart: if the runner never called the body, the task is still ours and is
    // destroyed below; if Commit failed, it has already been destroyed, and a second destroy_task
    // would free it twice.
    bool consumed = false;
    RealTimeTask record;
    const int code = m_withParts([&](const TaskParts& parts) {
        consumed = true;
        const int c = Commit(parts, task, storeFailure, fileIds, record);
        if (c == 0) {
            // The new task's record leaves the gate path as the caller had it.
            record.tgPath = out.tgPath;
            // Called after the gate path is set, because the cache receives this record too.
            Queued(parts, record, resetIds, resetPackage, start);
        }
        return c;
    });
    if (!consumed)
        destroy_task(task);
    // out is written only on success, so a caller's record survives a failed call.
    if (code == 0)
        out = record;
    return code;
}

// The files may come from several packages. The task takes its name from the first record and its
// title and project from that record's package, while each file carries the fields of its own
// package.
int TaskFactory::FromFileIds(int type, const QList<QString>& fileIds, int start, RealTimeTask& out)
{
    if (fileIds.isEmpty())
        return kTaskEmptyIdList;
    const QStringList ids(fileIds);
    // An early test that spares the server queries when a file is already queued. It does not
    // reserve the files; Commit repeats it under g_createLock, and that second answer decides.
    int code = m_withParts([&](const TaskParts& parts) {
        return SchedulerOf(parts, type)->FileIsInTaskQueue(ids) ? kTaskFilesQueued : 0;
    });
    if (code != 0)
        return code;
    const int op = type == 1 ? kOpDownload : kOpUpload;

    std::vector<FileStat_t> records;
    code = m_core.GetFilesOnServer(op, fileIds, records);
    if (code != 0)
        return code;
    if (records.empty())
        return kTaskServerUnusable;

    PackageStat_t package;
    std::memset(&package, 0, sizeof package);
    code = m_core.GetPackageOnServer(op, PackageIdOf(records.front()), package);
    if (code != 0)
        return code;

    auto* task = new DispatchTask();
    task->task_type = type;
    task->task_buildTime = NowSeconds();
    task->fileNum = ids.size();
    task->fileNumFile = 0;
    task->task_name = Text(records.front().name, sizeof records.front().name);
    SetPackageFields(task, package);
    for (const FileStat_t& r : records) {
        // package holds only the last one fetched, so records of packages A, A, B, A lead to
        // fetches of A, B and A again.
        if (PackageIdOf(r) != Text(package.id, sizeof package.id)) {
            std::memset(&package, 0, sizeof package);
            code = m_core.GetPackageOnServer(op, PackageIdOf(r), package);
            if (code != 0) {
                // The task has not reached CommitAndQueue yet, so it is freed here together with
                // the files appended so far.
                destroy_task(task);
                return code;
            }
        }
        task->task_size += static_cast<uint64_t>(r.size);
        task->files.append(MakeDispatchFile(r, package, QString()));
    }

    // These are the ids the server returned, used for resetting the transfer details, while the
    // queue test and the task id use the ids the caller asked for.
    QStringList taskFileIds;
    for (DispatchFile* f : task->files)
        taskFileIds.append(f->fileID);
    return CommitAndQueue(task, kTaskStoreFailed, ids, taskFileIds, false, start, out);
}

int TaskFactory::CreateUploadTask(const QString& pkgId, int start, RealTimeTask& task)
{
    return FromPackage(Creator::UploadPackage, pkgId, QString(), start, task);
}

int TaskFactory::CreateUploadTask(const QList<QString>& fileIds, int start, RealTimeTask& task)
{
    return FromFileIds(0, fileIds, start, task);
}

// tgPath goes into the stored task. The returned record keeps the gate path that task.tgPath held
// on entry, so a caller that wants it there must set it beforehand.
int TaskFactory::CreateUploadTask(const QString& tgPath, const QString& pkgId, int start,
                                  RealTimeTask& task)
{
    return FromPackage(Creator::GateUpload, pkgId, tgPath, start, task);
}

int TaskFactory::CreateDownloadTask(const QString& pkgId, int start, RealTimeTask& task)
{
    return FromPackage(Creator::DownloadPackage, pkgId, QString(), start, task);
}

// Unlike the package form, an empty server answer is an error here, and the package itself is not
// reset on the server.
int TaskFactory::CreateDownloadTask(const QList<QString>& fileIds, int start, RealTimeTask& task)
{
    return FromFileIds(1, fileIds, start, task);
}
