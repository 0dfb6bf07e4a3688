// Shared helpers of the scheduler tests: task builders, a recorder of task
// events and the scheduler's core link backed by the core's real retry
// counters.
#pragma once

#include <QList>
#include <QMap>
#include <mutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <condition_variable>

#include <functional>

#include "DispatchCoreLink.h"
#include "DispatchRecords.h"
#include "DispatchTiming.h"
#include "core/base/abnormal_files.h"

class HalvoDispatch;

// A task of n files "<id>-f<i>" of size fileSize, every file in state.
DispatchTask* MakeTask(const QString& id, int n, int state = FILE_INTERRUPTED, int type = 0,
                       uint64_t fileSize = 100);

struct TaskEventRecord {
    QString taskId;
    int paramint;
    int event;
    int error;
    bool operator==(const TaskEventRecord& o) const
    {
        return taskId == o.taskId && paramint == o.paramint && event == o.event && error == o.error;
    }
};

// Records event_task emissions on the emitting thread.
class EventRecorder {
public:
    explicit EventRecorder(HalvoDispatch* d);
    ~EventRecorder();
    QVector<TaskEventRecord> Take();
    QVector<TaskEventRecord> Events();
    // Waits until pred holds for the events seen so far (or timeoutMs).
    bool WaitFor(const std::function<bool(const QVector<TaskEventRecord>&)>& pred, int timeoutMs = 120000);

private:
    QObject m_context;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    QVector<TaskEventRecord> m_events;
};

// The scheduler's view of the core, with the core's own retry counters.
class TestCoreLink : public DispatchCoreLink {
public:
    int GetFileAbnormalNum(const QString& fileId) override { return counters.Count(fileId); }
    void NewAbnormalFile(const QString& fileId) override { counters.Increment(fileId); }
    void RemoveAbnormalFile(const QString& fileId) override { counters.Remove(fileId); }
    bool GetSubDirAccount() override { return subDirAccount; }
    bool GetSubDirWorkspace() override { return subDirWorkspace; }
    bool GetSubDirSender() override { return subDirSender; }
    QString GetCurrentUserName() override { return account; }
    void AddSpeedSample(const QString& taskId, int sample) override;
    QVector<int> Samples(const QString& taskId);

    AbnormalFileList counters;
    bool subDirAccount = false;
    bool subDirWorkspace = false;
    bool subDirSender = false;
    QString account;

private:
    std::mutex m_mutex;
    QMap<QString, QVector<int>> m_samples;
};

// Polls cond every few milliseconds until it holds or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 120000);

// Sets the process-wide network-out flag.
void SetOutNetwork(bool out);

// The network-out flag, read as the core reads it.
bool IsOutNetworkForTests();

// A task over existing library file ids, every file interrupted (as task
// creation makes them).
DispatchTask* MakeTaskFromIds(const QString& id, const QStringList& fileIds, const QString& pkgId, int type,
                              uint64_t fileSize);

// Loop timing with every pause at ms milliseconds.
DispatchTiming QuickTiming(int ms = 5);
