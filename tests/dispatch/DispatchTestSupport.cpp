/*
 * Supplies the scheduler tests with in-memory tasks, recorded task events, speed samples, short
 * pauses and control of the network flag. Threads that emit event_task append to the recorder's
 * list under its mutex and wake a test blocked in WaitFor, while Take and Events read the same
 * list from the test's side. The task builders return heap objects with heap files, which the
 * caller has to free or hand on.
 */
#include "DispatchTestSupport.h"

#include <QDeadlineTimer>
#include <QThread>

#include "HalvoDispatch.h"
#include "core/base/network_out.h"

#include <chrono>

// The size grows file by file, so three files of 77 bytes give a task_size of 231; n = 0 gives a
// task without files and size 0.
DispatchTask* MakeTask(const QString& id, int n, int state, int type, uint64_t fileSize)
{
    auto* t = new DispatchTask();
    t->task_id = id;
    t->task_name = QStringLiteral("name of ") + id;
    t->task_type = type;
    t->task_buildTime = 1700000000;
    t->pkgID = QStringLiteral("pkg-") + id;
    t->title = QStringLiteral("title");
    t->projectID = QStringLiteral("proj");
    t->projectName = QStringLiteral("Project");
    t->fileNum = n;
    t->fileNumFile = n;
    for (int i = 0; i < n; ++i) {
        auto* f = new DispatchFile();
        f->fileID = id + QStringLiteral("-f") + QString::number(i);
        f->fileName = QStringLiteral("file") + QString::number(i);
        f->fileSize = fileSize;
        f->filePath = QStringLiteral("/");
        f->filePath_Abs = QStringLiteral("/tmp/none/") + f->fileName;
        f->pkgID = t->pkgID;
        f->task_id = id;
        f->fileState = state;
        f->dirty = 1;
        t->task_size += fileSize;
        t->files.append(f);
    }
    return t;
}

EventRecorder::EventRecorder(HalvoDispatch* d)
{
    // A direct connection runs the lambda inside the emit, so events arrive even when no thread
    // runs an event loop.
    QObject::connect(
        d, &HalvoDispatch::event_task, &m_context,
        [this](QString id, int p, int e, int err) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_events.append({id, p, e, err});
            m_cond.notify_all();
        },
        Qt::DirectConnection);
}

EventRecorder::~EventRecorder()
{
    QObject::disconnect(&m_context, nullptr, nullptr, nullptr);
}

QVector<TaskEventRecord> EventRecorder::Take()
{
    // Swapping under the lock empties the record in one step, so an event is handed out by one
    // Take only.
    std::unique_lock<std::mutex> lock(m_mutex);
    QVector<TaskEventRecord> out;
    out.swap(m_events);
    return out;
}

QVector<TaskEventRecord> EventRecorder::Events()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    QVector<TaskEventRecord> copy = m_events;
    copy.detach(); // a deep copy: emitting threads keep appending
    return copy;
}

bool EventRecorder::WaitFor(const std::function<bool(const QVector<TaskEventRecord>&)>& pred, int timeoutMs)
{
    // pred runs with m_mutex held, so it must look at its argument only; calling Events or Take
    // from it would deadlock.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_events); });
}

void TestCoreLink::AddSpeedSample(const QString& taskId, int sample)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_samples[taskId].append(sample);
}

QVector<int> TestCoreLink::Samples(const QString& taskId)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_samples.value(taskId);
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // cond is tested before the deadline, so it runs at least once, even with a timeout of 0.
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

void SetOutNetwork(bool out)
{
    std::lock_guard<decltype(m_mutex_network)> lock(m_mutex_network);
    m_OutNetwork = out;
}

bool IsOutNetworkForTests()
{
    return IsOutNetwork();
}

DispatchTask* MakeTaskFromIds(const QString& id, const QStringList& fileIds, const QString& pkgId, int type,
                              uint64_t fileSize)
{
    // Asking for 0 files leaves the list empty and the size at 0, so the loop below can add files
    // with the caller's ids.
    DispatchTask* t = MakeTask(id, 0, FILE_INTERRUPTED, type, fileSize);
    t->pkgID = pkgId;
    for (const QString& fid : fileIds) {
        auto* f = new DispatchFile();
        f->fileID = fid;
        f->fileName = fid;
        f->fileSize = fileSize;
        f->pkgID = pkgId;
        f->task_id = id;
        f->fileState = FILE_INTERRUPTED;
        f->dirty = 1;
        t->task_size += fileSize;
        t->files.append(f);
    }
    t->fileNum = fileIds.size();
    return t;
}

DispatchTiming QuickTiming(int ms)
{
    DispatchTiming t;
    t.outNetworkPauseMs = ms;
    t.idlePauseMs = ms;
    t.refusedStartPauseMs = ms;
    t.pollAgainWaitMs = ms;
    t.pollBatchWaitMs = ms;
    return t;
}
