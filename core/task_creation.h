// Task creation: turns a server package, or a list of server file ids,
// into a scheduled upload or download task (stored, queued, cached,
// announced and started by the plan of its direction).
//
// TaskFactory works on the session parts it is given and asks the server
// through HalvoCore's query operations; HalvoCore's CreateUploadTask and
// CreateDownloadTask run the session guard and hand it the live parts.
#ifndef VELBROOK_CORE_TASK_CREATION_H
#define VELBROOK_CORE_TASK_CREATION_H

#include "core/base/rest_records.h"
#include "dispatch/DispatchRecords.h"
#include "halvokit/halvokit.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class HalvoCore;
class HalvoDao;
class HalvoDispatch;
class HalvoCache;
struct SmallFileContext;

// The per-session parts a task operation works on; null when missing.
struct TaskParts {
    HLVC_HANDLE handle = nullptr;
    HalvoDao* dao = nullptr;
    HalvoDispatch* upload = nullptr;
    HalvoDispatch* download = nullptr;
    HalvoCache* cache = nullptr;
    SmallFileContext* smallFiles = nullptr;
};

// Emits HalvoCore::event_task(taskID, paramint, event, error).
using TaskEventEmitter = std::function<void(const QString&, int, int, int)>;

// Runs body with the live session parts and answers its result, or answers
// the session guard's code without running it. The parts stay alive while
// body runs; server queries are made outside it, so a close never waits
// for the server.
using TaskPartsBody = std::function<int(const TaskParts&)>;
using TaskPartsRunner = std::function<int(const TaskPartsBody&)>;

// Results of task creation besides the core's common codes.
enum TaskCreationResult : int {
    kTaskEmptyIdList = 2,
    kTaskFilesQueued = 4,
    kTaskStoreFailed = 5,
    kTaskSchedulerRefused = 6,
    kTaskUploadStoreFailed = 105,
    // The server's answers cannot make a task: its file pages do not add up
    // to its total, it lists no file for an upload package, or it returns
    // no record for the given file ids (1000 + the REST client's 1).
    kTaskServerUnusable = 1001,
};

// Page size of the server's file pages.
constexpr int kPackageFilePageSize = 200;
// Attempts of the repeated server queries (gate upload, download from package).
constexpr int kRepeatedQueryAttempts = 31;

class TaskFactory {
public:
    TaskFactory(HalvoCore& core, TaskPartsRunner withParts, TaskEventEmitter emitter,
                int retryPauseMs = 1000);

    int CreateUploadTask(const QString& pkgId, int start, RealTimeTask& task);
    int CreateUploadTask(const QList<QString>& fileIds, int start, RealTimeTask& task);
    int CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task);
    int CreateDownloadTask(const QString& pkgId, int start, RealTimeTask& task);
    int CreateDownloadTask(const QList<QString>& fileIds, int start, RealTimeTask& task);
    // Every file record of an upload package, appended to files.
    int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files);

    // Attempt n of a task id from its base (Unix seconds and the first file
    // id): the base cut to 127 characters; n > 0 adds "-n", cutting the
    // base so that the suffix always stays.
    static QString TaskIdCandidate(const QString& base, int attempt);

private:
    enum class Creator { UploadPackage, GateUpload, DownloadPackage };
    int FromPackage(Creator creator, const QString& pkgId, const QString& tgPath, int start,
                    RealTimeTask& out);
    int FromFileIds(int type, const QList<QString>& fileIds, int start, RealTimeTask& out);
    // One server query, repeated up to kRepeatedQueryAttempts times when
    // repeat is set, with a trace line after each failure.
    int Query(bool repeat, const std::function<int()>& query,
              const std::function<QString(int code, int attempt)>& retryLine,
              const std::function<QString(int code)>& finalLine);
    // All file pages of a package (op 0 or 1). The result code; records
    // are appended to files.
    int FetchPages(int op, const QString& pkgId, bool repeat, Creator creator,
                   std::vector<FileStat_t>& files);
    // Stores and queues the task under the creation lock, choosing an id
    // no other task holds; record receives the new task's snapshot. 0, 4,
    // the store code or 6; on failure the task is freed.
    int Commit(const TaskParts& parts, DispatchTask* task, int storeFailure,
               const QStringList& fileIds, RealTimeTask& record);
    // Commit and Queued with the live parts; the task is freed on every
    // failure, the session guard's included.
    int CommitAndQueue(DispatchTask* task, int storeFailure, const QStringList& fileIds,
                       const QStringList& resetIds, bool resetPackage, int start,
                       RealTimeTask& out);
    // After the append: reset the download details (and the package's
    // server state), cache, announce and start by the plan.
    void Queued(const TaskParts& parts, const RealTimeTask& record, const QStringList& ids,
                bool resetPackage, int start);
    void StartByPlan(const TaskParts& parts, int type, const QString& taskId, int start);

    HalvoCore& m_core;
    TaskPartsRunner m_withParts;
    TaskEventEmitter m_emit;
    int m_retryPauseMs;
};

// The DispatchFile of a server file record with the package fields in hand.
DispatchFile* MakeDispatchFile(const FileStat_t& record, const PackageStat_t& package,
                               const QString& taskId);

#endif
