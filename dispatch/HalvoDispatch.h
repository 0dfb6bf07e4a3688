// The transfer scheduler of one direction: the queue of unfinished tasks,
// the concurrency limit with its running transfers, and the thread that
// starts files (HalvoDispatchThread.cpp). Many threads call in directly;
// every queue operation takes the queue mutex.
//
// Lock order: configuration mutex, queue mutex, poll mutex; queue mutex,
// task lock, file lock; the state mutex last (the thread alone reads the
// limit under the configuration mutex while holding it). task events are
// emitted with no lock of the queue held.
#pragma once

#include <QHash>
#include <QList>
#include <mutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "DispatchCoreLink.h"
#include "DispatchRecords.h"
#include "DispatchTiming.h"
#include "halvokit/halvokit.h"

class HalvoDao;

// Task event codes of event_task (a download scheduler adds 256).
enum DispatchTaskEvent {
    TASK_EVENT_MOVED = 4,
    TASK_EVENT_WAITING = 5,
    TASK_EVENT_TRANSFERRING = 6,
    TASK_EVENT_INTERRUPTED = 7,
    TASK_EVENT_STOPPED = 8,
    TASK_EVENT_FINISHED = 9,
    TASK_EVENT_NO_DOWNLOADABLE = 256,
};

class HalvoDispatch : public QThread {
    Q_OBJECT
public:
    ~HalvoDispatch() override;

    // Thread control.
    void StopThread();
    void Wait();
    void ClearTaskQueue();
    int StartThread();
    bool IsRunning();
    bool IsPolling();

    // Queue membership; the scheduler owns appended tasks.
    int AppendDispatchTask(DispatchTask* task);
    int InsertDispatchTask2Begin(DispatchTask* task);
    int RemoveDispatchTask(QStringList taskIds);
    int RemoveDispatchFile(QString taskId, QStringList fileIds);
    // 0 stored and freed; -1 not queued; -2 the store write failed: the task
    // leaves the queue but is kept, finished, until a later write stores it
    // (the next task closed, or the thread's final save).
    int CloseTask(QString taskId);
    // Calls fn, under the queue mutex, for each finished task that waits to
    // be stored; fn must not call into the scheduler.
    void ForEachUnsavedTask(const std::function<void(DispatchTask*)>& fn);

    // File states (event callback, thread).
    int UpdateFileState(QString fileId, int state, int error, QString& taskId);
    int EnableTaskFiles(QString taskId, QStringList fileIds);
    int DisableTaskFiles(QString taskId, QStringList fileIds);
    int UpdateTaskDownloadable(QString taskId, bool downloadable);

    // Start and stop. StartDispatchTask turns interrupted files and files
    // stopped at this client's request back to waiting (m_requestedStops);
    // the start of all tasks and the online start only interrupted ones.
    int StartDispatchTask(QString taskId);
    int StartAllDispatchTask();
    int StartOutNetworkDispatchTask();
    int StopDispatchTask(QString taskId);
    void StopAllDispatchTask();

    // Order.
    int MoveDispatchTask2Up(QString taskId);
    int MoveDispatchTask2Down(QString taskId);
    int MoveDispatchTask2Begin(QString taskId);
    int MoveDispatchTask2End(QString taskId);
    int SetDispatchTaskIndex(int index, QString taskId);
    void MoveDispatchTask(int state, QString taskId);

    // Concurrency. A limit below 1 counts as 1.
    void SetMaxConcurrentNum(int n);
    int GetMaxConcurrentNum();
    // Frees the slot of a transfer that has ended, once: a second call for
    // the same transfer (a stop after a finish, a late event) changes
    // nothing. The event callback calls it on every stop and finish event.
    bool ReleaseFileSlot(const QString& fileId);
    // Frees one slot of no particular transfer (floored at 0); prefer
    // ReleaseFileSlot, which cannot free a slot twice.
    void ConcurrentReduce();
    void ConcurrentIncrease();
    int getConcurrentTaskNum();

    void SetDownloadDir(QString dir);
    QString GetDownloadDir();

    // Queries.
    int TaskQueueSize();
    bool FileIsInTaskQueue(QStringList fileIds);
    QString GetFileTgPath(QString fileId);
    QStringList TaskIds();

    // Polling control.
    void CancelTaskPolling(QString taskId);
    void CancelCurrentTaskPolling();

    void SaveUnfinishedTaskToLocal();

    // Live figures (HalvoDispatchFigures.cpp).
    int GetRealTimeTaskList(QList<RealTimeTask>& list);
    int GetRealTimeFileList(QString taskId, QList<RealTimeFile>& list);
    int GetRealTimeFile(QString fileId, RealTimeFile& file);
    int UpdateTaskTransferDetail(DispatchTask* task);

    // Thread helpers (HalvoDispatchThread.cpp).
    int ConnectFrontReadyFile(QString& fileId, QString& pkgId, QString& taskId, int* error);
    int GetTaskReadyFiles(QString taskId, int downloadable, QStringList& ids);

    int Type() const { return m_type; }

signals:
    void event_task(QString taskID, int paramint, int event, int error);

protected:
    // The subclass starts the thread once it is fully built, so the thread
    // never sees a half-constructed object.
    HalvoDispatch(int type, DispatchCoreLink* core, HLVC_HANDLE handle, HalvoDao* store, int limit,
                  const QString& downloadDir, const DispatchTiming& timing, QObject* parent = nullptr);
    void run() override;
    // Ends the thread; the subclasses' destructors call it first.
    void EndThread();

private:
    struct PendingEvent {
        QString taskId;
        int paramint;
        int event;
        int error;
    };
    using PendingEvents = QVector<PendingEvent>;

    // Caller holds the queue mutex.
    int IndexOfTask(const QString& taskId) const;
    DispatchTask* FindTask(const QString& taskId) const;
    void StopLibraryFile(const QString& fileId);
    // Library stop of a file in flight; remembers a starting one.
    void StopInFlightLocked(DispatchFile* file);
    bool FileQueuedLocked(const QString& fileId) const;
    void StopTaskLocked(DispatchTask* task, PendingEvents& events);
    // Interrupted files go back to waiting; with resumeRequestedStops (a
    // start of this one task) also the files this client stopped.
    void StartTaskLocked(DispatchTask* task, PendingEvents& events, bool resumeRequestedStops);
    // Whether a start of this task must act: interrupted, or holding a
    // file whose stop this client asked for.
    bool StartableLocked(DispatchTask* task);
    // The state a file really takes when `state` is reported for it, given
    // a stop this client asked for (see m_requestedStops).
    int AfterRequestedStopLocked(const QString& fileId, int state);
    void ForgetRequestedStop(const QString& fileId);
    void FreeTaskLocked(DispatchTask* task);
    int MoveTaskLocked(int from, int to, PendingEvents& events);
    // Moves the task to target(from, size); -1 when not queued or the
    // target is outside the queue.
    int MoveTaskTo(const QString& taskId, const std::function<int(int from, int size)>& target);
    void StartTasksWhere(const std::function<bool(DispatchTask*)>& pick);
    bool CloseTaskLocked(DispatchTask* task);
    void SaveUnsavedLocked();
    void EndPolling();
    void Emit(const PendingEvents& events);
    // Emits events whose waiting announcements were counted (under the queue
    // mutex) in m_unannouncedWaiting, then lets the thread start again.
    void EmitWaiting(const PendingEvents& events, int counted);
    void Trace(const QString& line);

    // Thread parts.
    bool WaitForSlot();
    bool Pause(int ms);
    // The pause when nothing can be started: it also ends at the first
    // startable change after `seen` (see m_startableChanges).
    void IdlePause(int ms, uint64_t seen);
    uint64_t StartableChanges();
    void NoteStartableChange();
    int StartFile(const QString& fileId, const QString& pkgId);
    QString DownloadFolderFor(const QString& pkgId);
    void HandleStartAnswer(const QString& fileId, int answer);
    void PollTask(const QString& taskId, int error);
    bool PollingFlag();

    // State mutex: running flag, stop request, running count, slot holders.
    std::mutex m_stateMutex;
    bool m_running = false;
    bool m_stopRequested = false;
    bool m_loopEnded = false; // run() is done with the object
    int m_runningCount = 0;
    QSet<QString> m_slotHolders;
    std::condition_variable m_slotCond;
    std::condition_variable m_pauseCond;
    // Counts what can give an idle thread a file to start: a file leaving
    // flight (its task's next file may go), files made waiting, a task
    // queued. A task with a file in flight starts nothing more, so with a
    // free slot the thread idles until such a change, not a whole pause.
    uint64_t m_startableChanges = 0;

    std::mutex m_queueMutex;
    QList<DispatchTask*> m_queue;
    // Finished tasks whose store write failed: out of the queue (they are
    // not unfinished any more), kept until a write succeeds.
    QList<DispatchTask*> m_unsaved;
    // Its size, so readers of the finished list skip the queue mutex (held
    // through a live-figures refresh) while nothing waits.
    std::atomic<int> m_unsavedCount{0};
    // Files whose stop was asked for while their start call was under way
    // (the library had nothing to stop yet); guarded by the queue mutex.
    QSet<QString> m_stopWhileStarting;
    // Tasks made waiting whose event 5 is not emitted yet (it goes out after
    // the queue mutex is released). The thread starts nothing meanwhile, so
    // what a start of such a task leads to is never announced before it.
    // Guarded by the queue mutex.
    int m_unannouncedWaiting = 0;
    // Files in flight that this client asked to stop, so that a start of
    // their task resumes them: a confirmed stop (state 4) goes back to
    // waiting on start, and a start that comes while the stop is still
    // pending takes effect once the library confirms it. A file that
    // leaves flight any other way is forgotten. Guarded by the queue mutex.
    enum class RequestedStop { Pending, PendingThenStart, Confirmed };
    QHash<QString, RequestedStop> m_requestedStops;

    std::mutex m_pollMutex;
    bool m_polling = false;
    QString m_polledTaskId;
    std::condition_variable m_pollCond;

    const int m_type;
    HLVC_HANDLE const m_handle;
    HalvoDao* const m_store;

    std::mutex m_configMutex;
    int m_limit;
    QString m_downloadDir;

    DispatchCoreLink* const m_core;
    const DispatchTiming m_timing;
};
