// The scheduler threads against the real transfer library stand-in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QThread>

#include <memory>
#include <mutex>
#include <thread>

#include "DispatchTestSupport.h"
#include "DownloadFolder.h"
#include "HalvoDao.h"
#include "HalvoDownloadDispatch.h"
#include "HalvoUploadDispatch.h"
#include "LibraryHarness.h"
#include "halvokit/halvokit_control.h"

namespace {

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_lib = std::make_unique<LibraryHarness>(&m_link);
        ASSERT_TRUE(m_lib->ok());
        m_dao = std::make_unique<HalvoDao>(m_lib->dir() + QStringLiteral("/task.db"),
                                           m_lib->dir() + QStringLiteral("/file_record.db"));
    }
    void TearDown() override
    {
        m_lib->Route(nullptr, nullptr);
        m_rec.reset();
        m_up.reset();
        m_down.reset();
        m_lib.reset();
        m_dao.reset();
    }
    // A new scheduler starts its stored files at once; their events wait
    // until it is routed. beforeRoute runs in that window.
    HalvoDispatch* Up(int limit, const DispatchTiming& timing = QuickTiming(),
                      const std::function<void()>& beforeRoute = {})
    {
        m_lib->Route(nullptr, m_down.get());
        m_rec.reset();
        m_up.reset();
        m_lib->AwaitRoute(true);
        m_up = std::make_unique<HalvoUploadDispatch>(&m_link, m_lib->handle(), m_dao.get(), limit, timing);
        if (beforeRoute)
            beforeRoute();
        m_rec = std::make_unique<EventRecorder>(m_up.get());
        m_lib->Route(m_up.get(), m_down.get());
        return m_up.get();
    }
    HalvoDispatch* Down(int limit, const QString& dir, const DispatchTiming& timing = QuickTiming())
    {
        m_lib->Route(m_up.get(), nullptr);
        m_rec.reset();
        m_down.reset();
        m_lib->AwaitRoute(false);
        m_down = std::make_unique<HalvoDownloadDispatch>(&m_link, m_lib->handle(), m_dao.get(), limit, dir, timing);
        m_rec = std::make_unique<EventRecorder>(m_down.get());
        m_lib->Route(m_up.get(), m_down.get());
        return m_down.get();
    }
    // Queues and starts an upload task over a new package of n files.
    QString QueueUpload(HalvoDispatch* d, int n, QStringList* ids = nullptr, int size = 64)
    {
        QString pkg;
        const QStringList fids = m_lib->CreatePackage(n, size, &pkg);
        const QString id = QStringLiteral("T%1").arg(++m_tasks);
        DispatchTask* t = MakeTaskFromIds(id, fids, pkg, 0, static_cast<uint64_t>(size));
        EXPECT_TRUE(m_dao->InsertDispatchTask(t));
        d->AppendDispatchTask(t);
        if (ids)
            *ids = fids;
        return id;
    }
    bool Finished(const QString& taskId)
    {
        return m_rec->WaitFor([&](const QVector<TaskEventRecord>& ev) {
            for (const TaskEventRecord& e : ev)
                if (e.taskId == taskId && (e.event & 0xff) == 9)
                    return true;
            return false;
        });
    }
    // From the library's events of the files in taskOf (file id -> task id):
    // the most files of one task and of all in flight at once, and the
    // finished transfers.
    struct InFlightFigures {
        int perTask = 0;
        int overall = 0;
        int finished = 0;
    };
    InFlightFigures InFlightOf(const QMap<QString, QString>& taskOf)
    {
        InFlightFigures out;
        int inFlight = 0;
        QMap<QString, int> perTask;
        for (const auto& e : m_lib->Events()) {
            if (!taskOf.contains(e.fileId))
                continue;
            const QString t = taskOf.value(e.fileId);
            if (e.type == 16) {
                ++inFlight;
                out.perTask = std::max(out.perTask, ++perTask[t]);
            } else if (e.type == 17 || e.type == 18 || e.type == 19) {
                --inFlight;
                --perTask[t];
            }
            out.finished += e.type == 19;
            out.overall = std::max(out.overall, inFlight);
        }
        return out;
    }
    // The task's last event (event -1 when it has none).
    static TaskEventRecord LastOf(const QVector<TaskEventRecord>& ev, const QString& taskId)
    {
        TaskEventRecord last{taskId, 0, -1, -1};
        for (const TaskEventRecord& e : ev)
            if (e.taskId == taskId)
                last = e;
        return last;
    }
    static int EventOf(const QVector<TaskEventRecord>& ev, const QString& taskId) { return LastOf(ev, taskId).event; }

    TestCoreLink m_link;
    std::unique_ptr<LibraryHarness> m_lib;
    std::unique_ptr<HalvoDao> m_dao;
    std::unique_ptr<HalvoDispatch> m_up;
    std::unique_ptr<HalvoDispatch> m_down;
    std::unique_ptr<EventRecorder> m_rec;
    int m_tasks = 0;
};

} // namespace

TEST_F(ThreadTest, UploadsWithinTheLimitOneFilePerTask)
{
    hlvc_ctl_pace(16, 2);
    HalvoDispatch* d = Up(2);
    QMap<QString, QString> taskOf;
    QStringList tasks;
    for (int i = 0; i < 5; ++i) {
        QStringList ids;
        tasks << QueueUpload(d, 3, &ids);
        for (const QString& f : ids)
            taskOf[f] = tasks.last();
    }
    d->StartAllDispatchTask();
    for (const QString& t : tasks)
        ASSERT_TRUE(Finished(t)) << t.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 0; }));
    EXPECT_EQ(d->TaskQueueSize(), 0);

    const InFlightFigures figures = InFlightOf(taskOf);
    EXPECT_EQ(figures.perTask, 1) << "two files of one task in flight";
    EXPECT_LE(figures.overall, 2);
    EXPECT_EQ(m_lib->finishEvents.load(), 15);
    QList<DispatchTask*> open;
    m_dao->SearchDispatchTask(0, false, &open);
    EXPECT_TRUE(open.isEmpty());
    for (DispatchTask* t : open)
        destroy_task(t);
}

TEST_F(ThreadTest, LimitsOfZeroOrLessNeitherStallNorCrash)
{
    for (int limit : {0, -5}) {
        HalvoDispatch* d = Up(limit);
        const QString t = QueueUpload(d, 2);
        d->StartDispatchTask(t);
        ASSERT_TRUE(Finished(t)) << limit;
        d->SetMaxConcurrentNum(limit); // also when set later
        const QString t2 = QueueUpload(d, 1);
        d->StartDispatchTask(t2);
        ASSERT_TRUE(Finished(t2)) << limit;
    }
}

TEST_F(ThreadTest, StartAnswersBecomeStatesRetriesAndErrors)
{
    struct Case {
        int answer;
        int countBefore;
        int lastEvent;   // the task's last event
        int lastError;
        int countAfter;
    };
    const Case cases[] = {
        {16, 0, 9, 0, 0},    // uncounted retry, then sent
        {5, 0, 9, 0, 1},     // counted retry of the library class, then sent
        {5, 50, 7, 5, 0},    // retries used up: final
        {13, 3, 7, 13, 0},   // library range, not retried: final, count reset
        {-483, 0, 7, -483, 0}, // start answers use the engine's set B
        {15, 0, 7, 0, 0},
        {1006, 0, 7, 2, 0},  // a lost network
        {20, 0, 9, 0, 0},    // already complete
        {23, 0, 8, 0, 0},    // refused with stop
        {9999, 0, 7, 9999, 0},
    };
    for (const Case& c : cases) {
        HalvoDispatch* d = Up(1);
        QStringList ids;
        const QString t = QueueUpload(d, 1, &ids);
        for (int i = 0; i < c.countBefore; ++i)
            m_link.NewAbnormalFile(ids[0]);
        hlvc_ctl_set_start_answer(ids[0].toUtf8().constData(), c.answer);
        d->StartDispatchTask(t);
        ASSERT_TRUE(m_rec->WaitFor([&](const QVector<TaskEventRecord>& ev) {
            const int e = EventOf(ev, t);
            return e == 7 || e == 8 || e == 9;
        })) << c.answer;
        // Tasks reloaded from the store (a stopped file comes back waiting)
        // may still report after this one: look at this task's events.
        const QVector<TaskEventRecord> ev = m_rec->Events();
        EXPECT_EQ(EventOf(ev, t), c.lastEvent) << c.answer;
        EXPECT_EQ(LastOf(ev, t).error, c.lastError) << c.answer;
        EXPECT_EQ(m_link.GetFileAbnormalNum(ids[0]), c.countAfter) << c.answer;
        EXPECT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 0; })) << c.answer;
        if (c.answer == 23) {
            // The library's refusal, not a stop of this client: a start
            // leaves the file stopped.
            EXPECT_EQ(d->StartDispatchTask(t), 0);
            QList<RealTimeFile> files;
            d->GetRealTimeFileList(t, files);
            EXPECT_EQ(files.value(0).fileState, 4);
        }
        m_link.RemoveAbnormalFile(ids[0]);
    }
}

// A start's "waiting" goes out after the queue mutex is released; the
// thread must not start the file and report the outcome before it. The
// emitting thread is held inside that announcement to give it the chance.
TEST_F(ThreadTest, AStartIsAnnouncedBeforeWhatItLeadsTo)
{
    HalvoDispatch* d = Up(1);
    QStringList ids;
    const QString task = QueueUpload(d, 1, &ids);
    hlvc_ctl_set_start_answer(ids[0].toUtf8().constData(), 23);
    auto fileState = [&] {
        QList<RealTimeFile> files;
        d->GetRealTimeFileList(task, files);
        return files.value(0).fileState;
    };
    std::mutex orderMutex;
    QVector<int> order;
    QObject context;
    QObject::connect(
        d, &HalvoDispatch::event_task, &context,
        [&](QString id, int, int event, int) {
            if (id != task)
                return;
            if (event == TASK_EVENT_WAITING)
                WaitUntil([&] { return fileState() == FILE_STOPPED; }, 1000); // overtaken, or not
            std::unique_lock<std::mutex> lock(orderMutex);
            order.append(event);
        },
        Qt::DirectConnection);
    ASSERT_EQ(d->StartDispatchTask(task), 0);
    ASSERT_TRUE(WaitUntil([&] {
        std::unique_lock<std::mutex> lock(orderMutex);
        return order.contains(TASK_EVENT_STOPPED);
    }));
    std::unique_lock<std::mutex> lock(orderMutex);
    EXPECT_EQ(order, (QVector<int>{TASK_EVENT_WAITING, TASK_EVENT_STOPPED}));
}

TEST_F(ThreadTest, UploadAnswered21PausesInsteadOfSpinning)
{
    DispatchTiming t = QuickTiming();
    t.refusedStartPauseMs = 60000; // StopThread cuts it short at the end
    HalvoDispatch* d = Up(1, t);
    QStringList ids;
    const QString task = QueueUpload(d, 1, &ids);
    hlvc_ctl_set_start_answer(ids[0].toUtf8().constData(), 21);
    d->StartDispatchTask(task);
    ASSERT_TRUE(m_rec->WaitFor([&](const QVector<TaskEventRecord>& ev) {
        return ev.size() >= 2; // 5 from the start, 5 from the refused start
    }));
    QThread::msleep(200);
    // Without the pause the file would have been picked again at once and
    // sent (the refusal was one-shot).
    EXPECT_TRUE(m_lib->Events().isEmpty());
    QList<RealTimeFile> files;
    d->GetRealTimeFileList(task, files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].fileState, 0);
    EXPECT_EQ(d->getConcurrentTaskNum(), 0);
}

TEST_F(ThreadTest, AFullLimitWaitsForAFreedSlot)
{
    HalvoDispatch* d = Up(2);
    QStringList a, b, c;
    const QString ta = QueueUpload(d, 1, &a), tb = QueueUpload(d, 1, &b), tc = QueueUpload(d, 1, &c);
    hlvc_ctl_hold(a[0].toUtf8().constData(), 1);
    hlvc_ctl_hold(b[0].toUtf8().constData(), 1);
    d->StartAllDispatchTask();
    ASSERT_TRUE(WaitUntil([&] { return m_lib->Events().size() >= 2; }));
    QThread::msleep(100);
    EXPECT_EQ(m_lib->Events().size(), 2); // two starts, the third waits for a slot
    EXPECT_EQ(d->getConcurrentTaskNum(), 2);
    hlvc_ctl_hold(a[0].toUtf8().constData(), 0);
    ASSERT_TRUE(Finished(ta));
    ASSERT_TRUE(Finished(tc));
    hlvc_ctl_hold(b[0].toUtf8().constData(), 0);
    ASSERT_TRUE(Finished(tb));
    EXPECT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 0; }));
    // c started only after a had finished.
    int finishA = -1, startC = -1, i = 0;
    for (const auto& e : m_lib->Events()) {
        if (e.type == 19 && e.fileId == a[0]) finishA = i;
        if (e.type == 16 && e.fileId == c[0]) startC = i;
        ++i;
    }
    EXPECT_LT(finishA, startC);
}

// With a free slot but every file of the only task waiting behind the one
// in flight, the thread idles; the end of that file must end the idle pause
// (a 60 s pause here: StopThread cuts it short at the end), whatever the
// limit and however the task arrived.
TEST_F(ThreadTest, TheEndOfAFileInFlightEndsTheIdlePause)
{
    struct Case {
        int limit;
        bool startedWhileIdle; // else stored as waiting before the thread runs
    };
    const Case cases[] = {{1, false}, {2, false}, {3, false}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << (c.startedWhileIdle ? ", started while idle" : ""));
        DispatchTiming timing = QuickTiming();
        timing.idlePauseMs = 60000;
        QString pkg;
        const QStringList ids = m_lib->CreatePackage(4, 64, &pkg);
        const QString id = QStringLiteral("W%1").arg(++m_tasks);
        DispatchTask* t = MakeTaskFromIds(id, ids, pkg, 0, 64);
        HalvoDispatch* d;
        if (c.startedWhileIdle) {
            d = Up(c.limit, timing);
            ASSERT_TRUE(m_dao->InsertDispatchTask(t));
            QThread::msleep(50); // the thread has found nothing and idles
            d->AppendDispatchTask(t);
            d->StartDispatchTask(id);
        } else {
            for (DispatchFile* f : t->files)
                f->fileState = FILE_WAITING;
            ASSERT_TRUE(m_dao->InsertDispatchTask(t));
            destroy_task(t);
            d = Up(c.limit, timing);
        }
        ASSERT_TRUE(Finished(id));
        EXPECT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 0; }));
        QMap<QString, QString> taskOf;
        for (const QString& f : ids)
            taskOf[f] = id;
        const InFlightFigures figures = InFlightOf(taskOf);
        EXPECT_EQ(figures.perTask, 1) << "two files of one task in flight";
        EXPECT_EQ(figures.finished, 4);
    }
}

// A scheduler starts its stored files while it is being built: a transfer
// that ends before the scheduler is routed must still free its slot, or the
// rest of the task never starts.
TEST_F(ThreadTest, AStoredFileThatEndsBeforeRoutingStillFreesItsSlot)
{
    QString pkg;
    const QStringList ids = m_lib->CreatePackage(2, 64, &pkg);
    const QString id = QStringLiteral("R%1").arg(++m_tasks);
    DispatchTask* t = MakeTaskFromIds(id, ids, pkg, 0, 64);
    for (DispatchFile* f : t->files)
        f->fileState = FILE_WAITING;
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    destroy_task(t);
    char first[HLVC_ID_SIZE] = {};
    qstrncpy(first, ids[0].toUtf8().constData(), sizeof first);
    Up(1, QuickTiming(), [&] {
        EXPECT_TRUE(WaitUntil([&] {
            FileTransferDetail detail{};
            int n = 1;
            return HLVC_GetFilesTransferDetail(m_lib->handle(), HLVC_SIDE_SEND, first, 1, &detail, &n) == 0 &&
                   n == 1 && detail.state == 2;
        })) << "the first file's transfer did not end in the library";
    });
    ASSERT_TRUE(Finished(id));
    EXPECT_TRUE(WaitUntil([&] { return m_up->getConcurrentTaskNum() == 0; }));
}

TEST_F(ThreadTest, ASlotIsReleasedOnceWhateverEventsFollow)
{
    HalvoDispatch* d = Up(1);
    QStringList a;
    const QString ta = QueueUpload(d, 1, &a);
    hlvc_ctl_hold(a[0].toUtf8().constData(), 1);
    d->StartDispatchTask(ta);
    ASSERT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 1 && !m_lib->Events().isEmpty(); }));
    EXPECT_TRUE(d->ReleaseFileSlot(a[0]));   // as if a stop was reported
    EXPECT_FALSE(d->ReleaseFileSlot(a[0]));  // and a finish too
    EXPECT_EQ(d->getConcurrentTaskNum(), 0);
    hlvc_ctl_hold(a[0].toUtf8().constData(), 0);
    ASSERT_TRUE(Finished(ta)); // the real finish releases nothing more
    EXPECT_EQ(d->getConcurrentTaskNum(), 0);
}

TEST_F(ThreadTest, StoppingATransferAndRemovingTasks)
{
    HalvoDispatch* d = Up(2);
    QStringList a;
    const QString ta = QueueUpload(d, 3, &a);
    hlvc_ctl_hold(a[0].toUtf8().constData(), 1);
    d->StartDispatchTask(ta);
    ASSERT_TRUE(WaitUntil([&] { return !m_lib->Events().isEmpty(); }));
    EXPECT_EQ(d->StopDispatchTask(ta), 0);
    ASSERT_TRUE(m_rec->WaitFor([&](const QVector<TaskEventRecord>& ev) { return EventOf(ev, ta) == 7; }));
    EXPECT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 0; }));
    QList<RealTimeFile> files;
    d->GetRealTimeFileList(ta, files);
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].fileState, 4);
    EXPECT_EQ(files[1].fileState, 3);

    QStringList b;
    const QString tb = QueueUpload(d, 1, &b);
    hlvc_ctl_hold(b[0].toUtf8().constData(), 1);
    d->StartDispatchTask(tb);
    ASSERT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 1; }));
    d->RemoveDispatchTask({ta, tb});
    EXPECT_EQ(d->TaskQueueSize(), 0);
    EXPECT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 0; })); // the library confirms the stop
}

TEST_F(ThreadTest, ReactivationDoesNotSendFinishedFilesAgain)
{
    QStringList ids;
    QString task;
    {
        HalvoDispatch* d = Up(1);
        task = QueueUpload(d, 3, &ids);
        hlvc_ctl_hold(ids[1].toUtf8().constData(), 1);
        d->StartDispatchTask(task);
        ASSERT_TRUE(WaitUntil([&] {
            QList<RealTimeFile> f;
            d->GetRealTimeFileList(task, f);
            return f.size() == 3 && f[0].fileState == 2 && f[1].fileState == 1;
        }));
        m_lib->Route(nullptr, nullptr);
        m_rec.reset();
        m_up.reset(); // session close: the queue is saved, the transfer stopped
    }
    hlvc_ctl_hold(ids[1].toUtf8().constData(), 0);
    // The library confirms the stop of the closing session's transfer
    // before the next session starts (a closed library session reports
    // nothing more; this one is kept, so wait for the event).
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& e : m_lib->Events())
            if (e.fileId == ids[1] && (e.type == 18 || e.type == 19))
                return true;
        return false;
    }));
    const int before = m_lib->Events().size();
    HalvoDispatch* d = Up(1);
    QList<RealTimeFile> files;
    d->GetRealTimeFileList(task, files);
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].fileState, 2); // stays finished
    d->StartAllDispatchTask();
    ASSERT_TRUE(Finished(task));
    for (const auto& e : m_lib->Events().mid(before))
        EXPECT_NE(e.fileId, ids[0]) << "a finished file was sent again";
}

TEST_F(ThreadTest, DownloadPollsInBatchesOf200AndParksTheTask)
{
    HalvoDispatch* d = Down(2, m_lib->dir() + QStringLiteral("/dl"));
    QStringList unknown;
    for (int i = 0; i < 450; ++i)
        unknown << QStringLiteral("nofile%1").arg(i);
    d->AppendDispatchTask(MakeTaskFromIds(QStringLiteral("P"), unknown, QStringLiteral("pk"), 1, 1));
    d->AppendDispatchTask(MakeTask(QStringLiteral("Q"), 1, 3, 1));
    d->StartDispatchTask(QStringLiteral("P"));
    ASSERT_TRUE(m_rec->WaitFor([&](const QVector<TaskEventRecord>& ev) { return EventOf(ev, QStringLiteral("P")) == 256; }));
    d->StopDispatchTask(QStringLiteral("P"));
    int sizes[8] = {0};
    const int n = hlvc_ctl_downloadable_batches(sizes, 8);
    ASSERT_GE(n, 3);
    EXPECT_EQ(sizes[0], 200);
    EXPECT_EQ(sizes[1], 200);
    EXPECT_EQ(sizes[2], 50);
    EXPECT_EQ(d->TaskIds(), (QStringList{QStringLiteral("Q"), QStringLiteral("P")}));
    QList<RealTimeTask> l;
    d->GetRealTimeTaskList(l);
    EXPECT_EQ(l.last().transferFlag, 0); // the stop cleared it
}

TEST_F(ThreadTest, NetworkLossDuringPollingKeepsTheTaskInPlace)
{
    DispatchTiming t = QuickTiming();
    t.pollBatchWaitMs = 300;
    HalvoDispatch* d = Down(1, m_lib->dir() + QStringLiteral("/dl"), t);
    d->AppendDispatchTask(MakeTaskFromIds(QStringLiteral("P"), {QStringLiteral("x1")}, QStringLiteral("pk"), 1, 1));
    d->AppendDispatchTask(MakeTask(QStringLiteral("Q"), 1, 3, 1));
    d->StartDispatchTask(QStringLiteral("P"));
    ASSERT_TRUE(WaitUntil([&] { return hlvc_ctl_downloadable_batches(nullptr, 0) >= 1; }));
    SetOutNetwork(true); // the network goes while the pass waits after its batch
    ASSERT_TRUE(WaitUntil([&] { return !d->IsPolling(); }));
    SetOutNetwork(false);
    EXPECT_EQ(d->TaskIds().first(), QStringLiteral("P"));
    d->StopThread();
    for (const TaskEventRecord& e : m_rec->Events())
        EXPECT_NE(e.event, 256);
}

TEST_F(ThreadTest, AppendingATaskEndsAPollingWait)
{
    DispatchTiming t = QuickTiming();
    t.pollAgainWaitMs = 60000;
    t.pollBatchWaitMs = 60000;
    HalvoDispatch* d = Down(1, m_lib->dir() + QStringLiteral("/dl"), t);
    d->AppendDispatchTask(MakeTaskFromIds(QStringLiteral("P"), {QStringLiteral("x1")}, QStringLiteral("pk"), 1, 1));
    d->StartDispatchTask(QStringLiteral("P"));
    ASSERT_TRUE(WaitUntil([&] { return hlvc_ctl_downloadable_batches(nullptr, 0) >= 1; }));
    ASSERT_TRUE(d->IsPolling());
    d->AppendDispatchTask(MakeTask(QStringLiteral("Q"), 1, 3, 1));
    // The 60 s wait ended: the thread is back and asks the library again.
    // (Its flag alone is no proof: the next pass may be polling again
    // before a check could see it cleared.)
    EXPECT_TRUE(WaitUntil([&] { return hlvc_ctl_downloadable_batches(nullptr, 0) >= 2; }));
    d->StopThread();
}

TEST_F(ThreadTest, DownloadsIntoAccountWorkspaceAndSenderFolders)
{
    // Upload a package first so its files are complete in the store.
    HalvoDispatch* up = Up(2);
    QString pkg;
    const QStringList ids = m_lib->CreatePackage(2, 100, &pkg, QStringLiteral("Workspace One"));
    DispatchTask* ut = MakeTaskFromIds(QStringLiteral("U"), ids, pkg, 0, 100);
    up->AppendDispatchTask(ut);
    up->StartDispatchTask(QStringLiteral("U"));
    ASSERT_TRUE(Finished(QStringLiteral("U")));

    PackageRecord_t record{};
    ASSERT_EQ(HLVC_GetPackageInfo(m_lib->handle(), 1, pkg.toUtf8().constData(), &record), 0);
    const QString sender = QString::fromUtf8(record.sender);

    m_link.subDirAccount = m_link.subDirWorkspace = m_link.subDirSender = true;
    m_link.account = QStringLiteral("alice");
    const QString root = m_lib->dir() + QStringLiteral("/dl");
    HalvoDispatch* d = Down(2, root);
    d->AppendDispatchTask(MakeTaskFromIds(QStringLiteral("D"), {ids[0]}, pkg, 1, 100));
    // The package query fails for this one: workspace and sender are left out.
    d->AppendDispatchTask(MakeTaskFromIds(QStringLiteral("E"), {ids[1]}, QStringLiteral("no-such-package"), 1, 100));
    d->StartAllDispatchTask();
    ASSERT_TRUE(Finished(QStringLiteral("D")));
    ASSERT_TRUE(Finished(QStringLiteral("E")));
    QString expected = root;
    append_folder_level(expected, QStringLiteral("alice"));
    append_folder_level(expected, QStringLiteral("Workspace One"));
    append_folder_level(expected, sender);
    EXPECT_TRUE(QFileInfo::exists(expected + QStringLiteral("/file0.bin"))) << expected.toStdString();
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/alice/file1.bin")));
}

TEST_F(ThreadTest, LiveFiguresComeFromTheLibrary)
{
    hlvc_ctl_pace(256, 10);
    HalvoDispatch* d = Up(1);
    QStringList ids;
    const QString task = QueueUpload(d, 2, &ids, 8192);
    d->StartDispatchTask(task);
    RealTimeTask live;
    ASSERT_TRUE(WaitUntil([&] {
        QList<RealTimeTask> l;
        d->GetRealTimeTaskList(l);
        if (l.isEmpty())
            return false;
        live = l[0];
        return live.taskState == 1 && live.finishSize > 0;
    }));
    EXPECT_GT(live.startTime, 0);
    EXPECT_EQ(live.finishTime, 0);
    EXPECT_GT(live.percent, 0.0f);
    EXPECT_LT(live.percent, 100.0f);
    EXPECT_LE(live.finishSize, 16384);
    EXPECT_GE(live.remainTime, 0);
    EXPECT_FALSE(m_link.Samples(task).isEmpty()); // a transferring task feeds the speed history
    QList<RealTimeFile> files;
    ASSERT_EQ(d->GetRealTimeFileList(task, files), 0);
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].fileState, 1);
    EXPECT_GT(files[0].finishSize, 0);
    hlvc_ctl_pace(0, 0);
    ASSERT_TRUE(Finished(task));
    // The task was stored with the library's times.
    DispatchTask back;
    ASSERT_TRUE(m_dao->SearchDispatchTask(task, &back));
    EXPECT_GT(back.task_startTime, 0);
    EXPECT_GE(back.task_finishTime, back.task_startTime);
    for (DispatchFile* f : back.files) {
        EXPECT_EQ(f->fileState, 2);
        EXPECT_GT(f->file_finishTime, 0);
        destroy_file(f);
    }
    back.files.clear();
}

// The live list asks the library without the queue mutex; a file whose
// state changes before the answer is put back is asked again next time
// instead of keeping the older answer for good.
TEST_F(ThreadTest, AStateChangeDuringTheLiveQueryIsAskedForAgain)
{
    HalvoDispatch* d = Up(1);
    QStringList ids;
    QueueUpload(d, 2, &ids); // not started: the thread leaves it alone
    const QByteArray changed = ids[0].toUtf8(), quiet = ids[1].toUtf8();
    QList<RealTimeTask> first;
    d->GetRealTimeTaskList(first); // takes the new files' details
    QString task;
    ASSERT_EQ(d->UpdateFileState(ids[0], FILE_INTERRUPTED, 0, task), 0); // dirty again, same state

    hlvc_ctl_gate_details(1);
    std::thread reader([d] {
        QList<RealTimeTask> l;
        d->GetRealTimeTaskList(l);
    });
    const bool held = hlvc_ctl_wait_gated_details(1, 120000) >= 1;
    EXPECT_TRUE(held);
    ASSERT_EQ(d->UpdateFileState(ids[0], FILE_STOPPED, 0, task), 0); // while the answer is on its way
    hlvc_ctl_gate_details(0);
    reader.join();
    ASSERT_TRUE(held);

    const int changedAsks = hlvc_ctl_detail_asks(changed.constData());
    const int quietAsks = hlvc_ctl_detail_asks(quiet.constData());
    QList<RealTimeTask> next;
    d->GetRealTimeTaskList(next);
    EXPECT_EQ(hlvc_ctl_detail_asks(changed.constData()), changedAsks + 1);
    EXPECT_EQ(hlvc_ctl_detail_asks(quiet.constData()), quietAsks); // an answered file is not asked again
}

TEST_F(ThreadTest, NewDownloadFolderForgetsUnfinishedFiles)
{
    HalvoDispatch* d = Down(1, m_lib->dir() + QStringLiteral("/dl"));
    DispatchTask* t = MakeTask(QStringLiteral("R"), 3, 3, 1);
    t->files[1]->fileState = 2;
    t->files[2]->fileState = 4;
    d->AppendDispatchTask(t);
    d->SetDownloadDir(m_lib->dir() + QStringLiteral("/dl"));
    EXPECT_EQ(hlvc_ctl_reset_ids(nullptr, 0), 0);
    d->SetDownloadDir(m_lib->dir() + QStringLiteral("/other"));
    char ids[4 * HLVC_ID_SIZE] = {};
    ASSERT_EQ(hlvc_ctl_reset_ids(ids, 4), 1);
    EXPECT_STREQ(ids, "R-f0");
}

TEST(DownloadFolderLevels, UnsafeNamesAddNoLevel)
{
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"bob", "/dl/bob"}, {"", "/dl"}, {".", "/dl"}, {"..", "/dl"}, {"a/b", "/dl"}, {"...", "/dl/..."},
    };
    for (const auto& c : cases) {
        QString folder = QStringLiteral("/dl");
        append_folder_level(folder, QString::fromUtf8(c.name));
        EXPECT_EQ(folder, QString::fromUtf8(c.expected)) << c.name;
    }
}
