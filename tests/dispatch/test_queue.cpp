// Queue operations and their task events. The network-out flag is set so
// the scheduler threads idle and the queue changes only through the calls
// under test.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

#include "DispatchTestSupport.h"
#include "HalvoDao.h"
#include "HalvoDownloadDispatch.h"
#include "HalvoUploadDispatch.h"
#include "halvokit/halvokit_control.h"

namespace {

// Fixture with a fresh task store per test and one recorder for the events of the scheduler under
// test. A test calls Up or Down first, drives the returned scheduler by hand and reads the events
// with m_rec->Take(). Library reports are played by calling UpdateFileState directly, and running
// tasks by calling ConcurrentIncrease, because no idle scheduler thread does either.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before Up or Down builds a scheduler, or its thread could start transferring
        // queued files during the test.
        SetOutNetwork(true);
        hlvc_ctl_reset();
        ASSERT_TRUE(m_dir.isValid());
        m_dao = std::make_unique<HalvoDao>(m_dir.filePath(QStringLiteral("task.db")), QString());
    }
    void TearDown() override
    {
        // The order matters: the recorder is attached to a scheduler, and a scheduler stores its
        // queue through the raw m_dao pointer when it goes, so the store must outlive both
        // schedulers. The network flag is cleared last, when no scheduler is left to wake up.
        m_rec.reset();
        m_up.reset();
        m_down.reset();
        m_dao.reset();
        SetOutNetwork(false);
    }
    // Replaces an earlier upload scheduler. The new one is built, and loads the stored tasks,
    // before the assignment destroys the old one, so what the old one stores on its way out is not
    // in the new queue.
    HalvoDispatch* Up(int limit = 2)
    {
        m_up = std::make_unique<HalvoUploadDispatch>(&m_link, nullptr, m_dao.get(), limit, QuickTiming());
        m_rec = std::make_unique<EventRecorder>(m_up.get());
        return m_up.get();
    }
    // Shares m_rec with Up, so only the scheduler built last has its events recorded.
    HalvoDispatch* Down(int limit = 2, const QString& dir = QStringLiteral("/tmp/dl"))
    {
        m_down = std::make_unique<HalvoDownloadDispatch>(&m_link, nullptr, m_dao.get(), limit, dir, QuickTiming());
        m_rec = std::make_unique<EventRecorder>(m_down.get());
        return m_down.get();
    }
    static QStringList Order(HalvoDispatch* d) { return d->TaskIds(); }
    static int TaskState(HalvoDispatch* d, const QString& id)
    {
        QList<RealTimeTask> l;
        d->GetRealTimeTaskList(l);
        for (const RealTimeTask& t : l)
            if (t.taskId == id)
                return t.taskState;
        return -1;
    }
    // States in the task's file order. The return code of the query is dropped, so an id for which
    // no files come back gives an empty vector. It also reaches finished tasks that wait outside
    // the queue for their write.
    static QVector<int> FileStates(HalvoDispatch* d, const QString& id)
    {
        QList<RealTimeFile> files;
        d->GetRealTimeFileList(id, files);
        QVector<int> out;
        for (const RealTimeFile& f : files)
            out.append(f.fileState);
        return out;
    }

    // Declared first and so destroyed last: the folder must stay until the store that has its
    // database there is gone.
    QTemporaryDir m_dir;
    TestCoreLink m_link;
    std::unique_ptr<HalvoDao> m_dao;
    std::unique_ptr<HalvoDispatch> m_up;
    std::unique_ptr<HalvoDispatch> m_down;
    std::unique_ptr<EventRecorder> m_rec;
};

using Ev = TaskEventRecord;
const QString A = QStringLiteral("A"), B = QStringLiteral("B"), C = QStringLiteral("C");

} // namespace

TEST_F(QueueTest, MovesReportNewPositions)
{
    HalvoDispatch* d = Up();
    for (const QString& id : {A, B, C})
        ASSERT_EQ(d->AppendDispatchTask(MakeTask(id, 1)), 0);

    // One call with its expected return value, the queue order after it and the events it sends.
    struct Step {
        std::function<int()> op;
        int result;
        QStringList order;
        QVector<Ev> events;
    };
    // Each step starts from the order the step before left. An event holds task id, position,
    // event code and error; 4 is a move. Moving up from the first place or down from the last is
    // refused with -1 and no event, while MoveDispatchTask2Begin and MoveDispatchTask2End succeed
    // and report even when the task is already there. An index is the final position, so with
    // three tasks 3 and -1 are out of range: B, A, C with B set to 2 becomes A, C, B.
    const Step steps[] = {
        {[&] { return d->MoveDispatchTask2Up(A); }, -1, {A, B, C}, {}},
        {[&] { return d->MoveDispatchTask2Up(B); }, 0, {B, A, C}, {{B, 0, 4, 0}}},
        {[&] { return d->MoveDispatchTask2Down(C); }, -1, {B, A, C}, {}},
        {[&] { return d->MoveDispatchTask2Down(B); }, 0, {A, B, C}, {{B, 1, 4, 0}}},
        {[&] { return d->MoveDispatchTask2Begin(A); }, 0, {A, B, C}, {{A, 0, 4, 0}}},
        {[&] { return d->MoveDispatchTask2End(A); }, 0, {B, C, A}, {{A, 2, 4, 0}}},
        {[&] { return d->MoveDispatchTask2End(A); }, 0, {B, C, A}, {{A, 2, 4, 0}}},
        {[&] { return d->SetDispatchTaskIndex(1, A); }, 0, {B, A, C}, {{A, 1, 4, 0}}},
        {[&] { return d->SetDispatchTaskIndex(2, B); }, 0, {A, C, B}, {{B, 2, 4, 0}}},
        {[&] { return d->SetDispatchTaskIndex(3, A); }, -1, {A, C, B}, {}},
        {[&] { return d->SetDispatchTaskIndex(-1, A); }, -1, {A, C, B}, {}},
        {[&] { return d->SetDispatchTaskIndex(1, QStringLiteral("none")); }, -1, {A, C, B}, {}},
        {[&] { return d->MoveDispatchTask2Up(QStringLiteral("none")); }, -1, {A, C, B}, {}},
        {[&] { return d->MoveDispatchTask2Begin(QStringLiteral("none")); }, -1, {A, C, B}, {}},
    };
    int i = 0;
    for (const Step& s : steps) {
        // The call has to run before the order and the events are read. Take also empties the
        // recorder, so each step sees only its own events; the step number is printed because the
        // table entries have no names.
        EXPECT_EQ(s.op(), s.result) << "step " << i;
        EXPECT_EQ(Order(d), s.order) << "step " << i;
        EXPECT_EQ(m_rec->Take(), s.events) << "step " << i;
        ++i;
    }
}

TEST_F(QueueTest, DownloadEventsAdd256)
{
    HalvoDispatch* d = Down();
    d->AppendDispatchTask(MakeTask(A, 1, 3, 1));
    d->AppendDispatchTask(MakeTask(B, 1, 3, 1));
    d->MoveDispatchTask2Begin(B);
    EXPECT_EQ(d->StartDispatchTask(A), 0);
    EXPECT_EQ(d->UpdateTaskDownloadable(A, false), 0);
    EXPECT_EQ(Order(d), (QStringList{B, A}));
    // 260 is 256 + 4 for the move, 261 is 256 + 5 for the start, and 256 is 256 + 0 for the
    // changed download mark. Only the move carries a position: A stands second when it starts, yet
    // its event says 0.
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{B, 0, 260, 0}, {A, 0, 261, 0}, {A, 0, 256, 0}}));
    EXPECT_EQ(d->UpdateTaskDownloadable(QStringLiteral("none"), true), -1);
}

TEST_F(QueueTest, StartAndStopTurnInterruptedAndWaitingFiles)
{
    HalvoDispatch* d = Up();
    d->AppendDispatchTask(MakeTask(A, 3));
    EXPECT_EQ(d->StartDispatchTask(A), 0);
    EXPECT_EQ(FileStates(d, A), (QVector<int>{0, 0, 0}));
    EXPECT_EQ(d->StartDispatchTask(A), 0); // already waiting: unchanged, no event
    EXPECT_EQ(d->StopDispatchTask(A), 0);
    EXPECT_EQ(FileStates(d, A), (QVector<int>{3, 3, 3}));
    EXPECT_EQ(d->StartDispatchTask(QStringLiteral("none")), -1);
    EXPECT_EQ(d->StopDispatchTask(QStringLiteral("none")), -1);
    // Five calls, two events: 5 for the change to waiting and 7 for the change to interrupted. The
    // repeated start and the two unknown ids add nothing.
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 5, 0}, {A, 0, 7, 0}}));

    d->AppendDispatchTask(MakeTask(B, 1));
    // A was left interrupted by the stop above and B was added interrupted, so both change and
    // report, in queue order.
    d->StartAllDispatchTask();
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 5, 0}, {B, 0, 5, 0}}));
}

TEST_F(QueueTest, StopWaitsForTheLibraryToConfirmATransferringFile)
{
    HalvoDispatch* d = Up();
    d->AppendDispatchTask(MakeTask(A, 3, 0));
    QString tid;
    // Plays the library reporting that file 0 transfers, and hands back the owning task's id in
    // tid.
    d->UpdateFileState(QStringLiteral("A-f0"), 1, 0, tid);
    EXPECT_EQ(tid, A);
    m_rec->Take();
    EXPECT_EQ(d->StopDispatchTask(A), 0);
    // The waiting files turn to 3 at once, but file 0 stays at 1 because only the library can end
    // its transfer. Until then the task still counts as transferring, so no event may be sent.
    EXPECT_EQ(FileStates(d, A), (QVector<int>{1, 3, 3}));
    EXPECT_TRUE(m_rec->Take().isEmpty());
    // The confirmation leaves states 4, 3, 3. With interrupted files among them the task reports
    // 7; a task whose only file is stopped reports 8, as the table further down shows.
    d->UpdateFileState(QStringLiteral("A-f0"), 4, 0, tid);
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 7, 0}}));
}

TEST_F(QueueTest, StoppedTaskIsNotRestartedByStart)
{
    HalvoDispatch* d = Up();
    DispatchTask* t = MakeTask(A, 2, 4);
    // File 0 is finished and file 1 was already stopped when the task was added, not by a stop
    // call on this scheduler. A start therefore finds nothing to put back to waiting and sends no
    // event, yet returns 0.
    t->files[0]->fileState = 2;
    d->AppendDispatchTask(t);
    EXPECT_EQ(d->StartDispatchTask(A), 0);
    EXPECT_EQ(FileStates(d, A), (QVector<int>{2, 4}));
    EXPECT_TRUE(m_rec->Take().isEmpty());
}

// A stop this client asked for is undone by a start: the confirmed stop
// (4) goes back to waiting, and a start while the stop is pending takes
// effect at the confirmation. Each case starts with file 0 transferring.
TEST_F(QueueTest, StartResumesFilesStoppedAtThisClientsRequest)
{
    // file and state are read for 'U' only; the other operations act on the whole task or queue.
    struct Step {
        char op;  // 'S' stop, 'G' start, 'A' start all, 'U' file update
        int file = 0;
        int state = 0;
    };
    struct Case {
        const char* name;
        int files;
        QVector<Step> steps;
        QVector<int> states;
        QVector<int> events;
    };
    // The last request before the confirmation decides. In "start while pending" the 4 is turned
    // into waiting, so the states are 0, 0 and the one event is 5; with a second stop the 4 stays
    // and 7 is sent. In the last case the report of state 0 uses up the stop request, so the later
    // 4 did not come from this client and the start leaves it alone: 5, then 8, and no third
    // event.
    const QVector<Case> cases{
        {"confirmed, then start", 3, {{'S'}, {'U', 0, 4}, {'G'}}, {0, 0, 0}, {7, 5}},
        {"single file", 1, {{'S'}, {'U', 0, 4}, {'G'}}, {0}, {8, 5}},
        {"start while pending", 2, {{'S'}, {'G'}, {'U', 0, 4}}, {0, 0}, {5}},
        // Starting all tasks (plans) leaves stopped files as they are.
        {"start all", 1, {{'S'}, {'U', 0, 4}, {'A'}}, {4}, {8}},
        {"stopped again before confirmation", 2, {{'S'}, {'G'}, {'S'}, {'U', 0, 4}}, {4, 3}, {7}},
        {"finished instead", 2, {{'S'}, {'U', 0, 2}, {'G'}}, {2, 0}, {7, 5}},
        {"retried instead, then refused", 1, {{'S'}, {'U', 0, 0}, {'U', 0, 4}, {'G'}}, {4}, {5, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case its own id: a replaced scheduler stores its queue.
        const QString id = QString::fromLatin1(c.name);
        HalvoDispatch* d = Up();
        d->AppendDispatchTask(MakeTask(id, c.files, 0));
        QString tid;
        d->UpdateFileState(id + QStringLiteral("-f0"), 1, 0, tid);
        // Drops the event of the setup, so that only the steps of the case are compared.
        m_rec->Take();
        for (const Step& s : c.steps) {
            switch (s.op) {
            case 'S': EXPECT_EQ(d->StopDispatchTask(id), 0); break;
            case 'G': EXPECT_EQ(d->StartDispatchTask(id), 0); break;
            case 'A': d->StartAllDispatchTask(); break;
            default: d->UpdateFileState(id + QStringLiteral("-f%1").arg(s.file), s.state, 0, tid); break;
            }
        }
        EXPECT_EQ(FileStates(d, id), c.states);
        QVector<int> codes;
        for (const Ev& e : m_rec->Take())
            codes.append(e.event);
        EXPECT_EQ(codes, c.events);
    }
}

TEST_F(QueueTest, FileStateUpdatesRecordTheErrorAndReportTheTaskState)
{
    HalvoDispatch* d = Up();
    d->AppendDispatchTask(MakeTask(A, 2, 0));
    // A file id that no queued task owns must leave the output argument as it was, so it starts
    // with a recognisable value.
    QString tid = QStringLiteral("kept");
    EXPECT_EQ(d->UpdateFileState(QStringLiteral("unknown"), 3, 9, tid), 0);
    EXPECT_EQ(tid, QStringLiteral("kept"));
    EXPECT_TRUE(m_rec->Take().isEmpty());

    d->UpdateFileState(QStringLiteral("A-f0"), 3, 55, tid);
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 5, 0}})); // another file still waits
    QList<RealTimeTask> l;
    d->GetRealTimeTaskList(l);
    ASSERT_EQ(l.size(), 1);
    // The failed file's error is kept on the task at once, although the event above carried 0,
    // because the task as a whole was still waiting. The next failure leaves no waiting file, so
    // its event carries 66.
    EXPECT_EQ(l[0].transferFlag, 55);
    d->UpdateFileState(QStringLiteral("A-f1"), 3, 66, tid);
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 7, 66}}));
}

TEST_F(QueueTest, LastFinishedFileStoresAndDropsTheTaskBeforeItsEvent)
{
    HalvoDispatch* d = Up();
    DispatchTask* t = MakeTask(A, 2, 0);
    // The task needs its row before it finishes, since the finish is written as an update of that
    // row.
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    d->AppendDispatchTask(t);
    QString tid;
    bool droppedBeforeEvent = false;
    QObject ctx;
    // The direct connection runs the lambda inside UpdateFileState, at the moment event 9 is sent,
    // so it sees the queue as any other receiver would. ctx is destroyed at the end of the test,
    // which cuts the connection before the captured locals are gone.
    QObject::connect(d, &HalvoDispatch::event_task, &ctx,
                     [&](QString, int, int e, int) { if (e == 9) droppedBeforeEvent = d->TaskQueueSize() == 0; },
                     Qt::DirectConnection);
    d->UpdateFileState(QStringLiteral("A-f0"), 2, 0, tid);
    d->UpdateFileState(QStringLiteral("A-f1"), 2, 0, tid);
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 5, 0}, {A, 0, 9, 0}}));
    EXPECT_TRUE(droppedBeforeEvent);
    DispatchTask back;
    ASSERT_TRUE(m_dao->SearchDispatchTask(A, &back));
    EXPECT_GT(back.task_finishTime, 0);
    ASSERT_EQ(back.files.size(), 2);
    EXPECT_EQ(back.files[0]->fileState, 2);
    EXPECT_EQ(back.files[1]->fileState, 2);
    // SearchDispatchTask filled back with file objects that the test has to free; clearing the
    // list keeps back from holding freed pointers.
    for (DispatchFile* f : back.files)
        destroy_file(f);
    back.files.clear();
}

TEST_F(QueueTest, FailedStoreWriteOfAFinishedTaskIsReportedAndKeepsTheTask)
{
    // SQLite creates a missing file but not missing folders, so this store cannot be opened and
    // its writes fail.
    HalvoDao broken(m_dir.filePath(QStringLiteral("missing/dir/task.db")), QString());
    HalvoUploadDispatch d(&m_link, nullptr, &broken, 1, QuickTiming());
    d.AppendDispatchTask(MakeTask(A, 1, 2));
    // -2 means the task was closed but not stored. It has then left the queue, so a second close
    // gets -1, the same as an unknown id.
    EXPECT_EQ(d.CloseTask(A), -2);
    // Out of the queue, still held as finished.
    EXPECT_EQ(d.TaskQueueSize(), 0);
    QStringList unsaved;
    d.ForEachUnsavedTask([&](DispatchTask* t) { unsaved << t->task_id; });
    EXPECT_EQ(unsaved, QStringList{A});
    EXPECT_EQ(d.CloseTask(A), -1);
    EXPECT_EQ(d.CloseTask(QStringLiteral("none")), -1);
}

// A finished task whose write failed is no longer unfinished: the live list
// leaves it out, its files stay readable, and it is stored by the next
// write that succeeds (another task's close, or the thread's final save),
// unless it was deleted first.
TEST_F(QueueTest, FinishedTaskWhoseWriteFailedWaitsOutsideTheQueueUntilStored)
{
    const QString conn = QStringLiteral("refusing-finish");
    {
        // A second connection to the same database file, used to change its behaviour behind the
        // scheduler's back. The inner block drops the handle early, because Qt wants no live
        // handle when removeDatabase is called at the end.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
        db.setDatabaseName(m_dir.filePath(QStringLiteral("task.db")));
        ASSERT_TRUE(db.open());
    }
    auto exec = [&](const QString& sql) {
        QSqlQuery q(QSqlDatabase::database(conn));
        return q.exec(sql);
    };
    // Refuses the write of any finish time: a store that cannot write.
    ASSERT_TRUE(exec(QStringLiteral("create trigger refuse_finish before update on dispatch_task "
                                    "when new.task_finishTime > 0 begin select raise(abort, 'full'); end")));
    auto storedFinish = [&](const QString& id) {
        QSqlQuery q(QSqlDatabase::database(conn));
        q.prepare(QStringLiteral("select task_finishTime from dispatch_task where task_id=?"));
        q.addBindValue(id);
        // Gives -1 when the query fails or has no row, so that 0 can only mean a row without a
        // finish time.
        return q.exec() && q.next() ? q.value(0).toLongLong() : -1;
    };
    auto unsavedOf = [](HalvoDispatch* d) {
        QStringList ids;
        d->ForEachUnsavedTask([&](DispatchTask* t) { ids << t->task_id; });
        return ids;
    };
    HalvoDispatch* d = Up();
    for (const QString& id : {A, B, C}) {
        DispatchTask* t = MakeTask(id, 1, 0);
        ASSERT_TRUE(m_dao->InsertDispatchTask(t));
        d->AppendDispatchTask(t);
    }
    QString tid;
    d->UpdateFileState(QStringLiteral("A-f0"), 2, 0, tid);
    d->UpdateFileState(QStringLiteral("C-f0"), 2, 0, tid);
    // The finish events go out although both writes were refused; the failure shows only in the
    // list of unsaved tasks.
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 9, 0}, {C, 0, 9, 0}}));
    EXPECT_EQ(Order(d), QStringList{B});
    QList<RealTimeTask> live;
    d->GetRealTimeTaskList(live);
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(live[0].taskId, B);
    EXPECT_EQ(unsavedOf(d), (QStringList{A, C}));
    EXPECT_EQ(FileStates(d, A), QVector<int>{2});
    EXPECT_EQ(storedFinish(A), 0);

    // C is deleted while it waits; the store writes again; B's close
    // stores A as well.
    d->RemoveDispatchTask({C});
    ASSERT_TRUE(exec(QStringLiteral("drop trigger refuse_finish")));
    d->UpdateFileState(QStringLiteral("B-f0"), 2, 0, tid);
    EXPECT_TRUE(unsavedOf(d).isEmpty());
    EXPECT_GT(storedFinish(A), 0);
    EXPECT_GT(storedFinish(B), 0);
    // 0 and not -1: the row is still there, but the deleted task was left out when B's close
    // stored the waiting ones.
    EXPECT_EQ(storedFinish(C), 0);

    // The thread's final save stores what still waits.
    ASSERT_TRUE(exec(QStringLiteral("create trigger refuse_finish before update on dispatch_task "
                                    "when new.task_finishTime > 0 begin select raise(abort, 'full'); end")));
    DispatchTask* t = MakeTask(QStringLiteral("E"), 1, 0);
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    d->AppendDispatchTask(t);
    d->UpdateFileState(QStringLiteral("E-f0"), 2, 0, tid);
    EXPECT_EQ(unsavedOf(d), QStringList{QStringLiteral("E")});
    ASSERT_TRUE(exec(QStringLiteral("drop trigger refuse_finish")));
    // Destroying the scheduler makes the final save, so the trigger has to be gone by now. The
    // recorder goes first because it is attached to that scheduler.
    m_rec.reset();
    m_up.reset();
    EXPECT_GT(storedFinish(QStringLiteral("E")), 0);
    QSqlDatabase::removeDatabase(conn);
}

TEST_F(QueueTest, RemovingFiles)
{
    HalvoDispatch* d = Up();
    DispatchTask* t = MakeTask(A, 3, 3);
    // States are 2, 3, 3. Removing the second file leaves an interrupted one, so the task stays;
    // removing the third leaves only the finished file, and the task is stored as finished without
    // an event.
    t->files[0]->fileState = 2;
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    d->AppendDispatchTask(t);
    d->AppendDispatchTask(MakeTask(B, 1));
    d->RemoveDispatchFile(A, {QStringLiteral("A-f1")});
    EXPECT_EQ(FileStates(d, A), (QVector<int>{2, 3}));
    d->RemoveDispatchFile(A, {QStringLiteral("A-f2")}); // only finished files remain: closed
    EXPECT_EQ(Order(d), QStringList{B});
    EXPECT_TRUE(m_rec->Take().isEmpty());
    DispatchTask back;
    ASSERT_TRUE(m_dao->SearchDispatchTask(A, &back));
    EXPECT_GT(back.task_finishTime, 0);
    for (DispatchFile* f : back.files)
        destroy_file(f);
    back.files.clear();
    // Unknown ids in the list are passed over and do not turn the result into an error.
    EXPECT_EQ(d->RemoveDispatchTask({B, QStringLiteral("none")}), 0);
    EXPECT_EQ(d->TaskQueueSize(), 0);
    EXPECT_TRUE(m_rec->Take().isEmpty());
}

TEST_F(QueueTest, ReloadPutsStoppedAndInFlightFilesBackToWaiting)
{
    DispatchTask* t = MakeTask(A, 5, 0);
    // One file for each state. 4, 1 and 5 come back as 0, while interrupted 3 and finished 2 are
    // kept, which gives 0, 3, 0, 0, 2. Start times survive the change: the fourth file keeps 103.
    const int states[] = {4, 3, 1, 5, 2};
    for (int i = 0; i < 5; ++i) {
        t->files[i]->fileState = states[i];
        t->files[i]->file_startTime = 100 + i;
    }
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    // The task was only written to the store and never appended, so the test still owns it and
    // must destroy it.
    destroy_task(t);
    DispatchTask* other = MakeTask(B, 1, 0, 1); // the other direction stays out
    ASSERT_TRUE(m_dao->InsertDispatchTask(other));
    destroy_task(other);

    HalvoDispatch* d = Up();
    EXPECT_EQ(Order(d), QStringList{A});
    EXPECT_EQ(FileStates(d, A), (QVector<int>{0, 3, 0, 0, 2}));
    QList<RealTimeFile> files;
    d->GetRealTimeFileList(A, files);
    EXPECT_EQ(files[3].startTime, 103);
    EXPECT_TRUE(m_rec->Take().isEmpty());
}

TEST_F(QueueTest, TaskEventSlotMoves)
{
    HalvoDispatch* d = Up(4);
    for (const QString& id : {A, B, C, QStringLiteral("D")})
        d->AppendDispatchTask(MakeTask(id, 1));
    // The 3 sends A from the first place to the last. The 1 used below is no plain position: with
    // nothing running A stays last, and with two counted as running it moves to place 1, behind B.
    // None of these moves sends an event.
    d->MoveDispatchTask(3, A);
    EXPECT_EQ(Order(d), (QStringList{B, C, QStringLiteral("D"), A}));
    d->MoveDispatchTask(1, A); // nothing runs: stays
    EXPECT_EQ(Order(d), (QStringList{B, C, QStringLiteral("D"), A}));
    d->ConcurrentIncrease();
    d->ConcurrentIncrease();
    d->MoveDispatchTask(1, A);
    EXPECT_EQ(Order(d), (QStringList{B, A, C, QStringLiteral("D")}));
    d->ConcurrentIncrease();
    d->ConcurrentIncrease();
    d->MoveDispatchTask(1, QStringLiteral("D")); // four running: nothing moves
    EXPECT_EQ(Order(d), (QStringList{B, A, C, QStringLiteral("D")}));
    EXPECT_TRUE(m_rec->Take().isEmpty());
}

TEST_F(QueueTest, IndexZeroMakesRoomAndStarts)
{
    HalvoDispatch* d = Up(1);
    d->AppendDispatchTask(MakeTask(A, 1, 0));
    d->AppendDispatchTask(MakeTask(B, 1));
    QString tid;
    d->UpdateFileState(QStringLiteral("A-f0"), 1, 0, tid);
    d->ConcurrentIncrease();
    m_rec->Take();
    // Index 0 is more than a move. With the single slot taken by A, B keeps its place behind it
    // but goes from interrupted to waiting, so the event is 5 for a start and not 4 for a move.
    EXPECT_EQ(d->SetDispatchTaskIndex(0, B), 0);
    EXPECT_EQ(Order(d), (QStringList{A, B}));
    EXPECT_EQ(FileStates(d, B), (QVector<int>{0}));
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{B, 0, 5, 0}}));
}

TEST_F(QueueTest, LimitsBelowOneCountAsOne)
{
    // 0 and -7 both become 1, at construction as well as in the setter, so a scheduler can always
    // run one task.
    HalvoDispatch* d = Up(0);
    EXPECT_EQ(d->GetMaxConcurrentNum(), 1);
    d->SetMaxConcurrentNum(-7);
    EXPECT_EQ(d->GetMaxConcurrentNum(), 1);
    d->SetMaxConcurrentNum(3);
    EXPECT_EQ(d->GetMaxConcurrentNum(), 3);
}

TEST_F(QueueTest, SlotCounting)
{
    HalvoDispatch* d = Up();
    // Reducing at zero must stay at zero. Releasing a file that holds no slot returns false and
    // must not give away the slot another task has taken, so the count stays at 1 below.
    d->ConcurrentReduce();
    EXPECT_EQ(d->getConcurrentTaskNum(), 0);
    EXPECT_FALSE(d->ReleaseFileSlot(QStringLiteral("never-started")));
    d->ConcurrentIncrease();
    EXPECT_FALSE(d->ReleaseFileSlot(QStringLiteral("never-started")));
    EXPECT_EQ(d->getConcurrentTaskNum(), 1);
    d->ConcurrentReduce();
    EXPECT_EQ(d->getConcurrentTaskNum(), 0);
}

TEST_F(QueueTest, LoweringTheLimitStopsTransferringTasksFromTheEnd)
{
    HalvoDispatch* d = Up(4);
    QString tid;
    for (const QString& id : {A, B, C, QStringLiteral("D")}) {
        d->AppendDispatchTask(MakeTask(id, 2, 0));
        d->UpdateFileState(id + QStringLiteral("-f0"), 1, 0, tid);
        // Counted by hand so that four tasks are running when the limit changes.
        d->ConcurrentIncrease();
    }
    d->SetMaxConcurrentNum(4); // equal: nothing stops
    EXPECT_EQ(FileStates(d, QStringLiteral("D")), (QVector<int>{1, 0}));
    // Four run and two may, so the last two, C and D, are stopped. Their waiting files turn to 3,
    // while their transferring files stay at 1 until the library confirms.
    d->SetMaxConcurrentNum(2);
    EXPECT_EQ(FileStates(d, A), (QVector<int>{1, 0}));
    EXPECT_EQ(FileStates(d, B), (QVector<int>{1, 0}));
    EXPECT_EQ(FileStates(d, C), (QVector<int>{1, 3}));
    EXPECT_EQ(FileStates(d, QStringLiteral("D")), (QVector<int>{1, 3}));
}

TEST_F(QueueTest, DownloadFolderChangeResetsUnfinishedFiles)
{
    HalvoDispatch* d = Down(2, QStringLiteral("/tmp/dl"));
    DispatchTask* t = MakeTask(A, 3, 0, 1);
    t->files[1]->fileState = 2;
    t->files[2]->fileState = 4;
    d->AppendDispatchTask(t);
    // Setting the folder already in use must change nothing: no reset ids at the library and no
    // event.
    d->SetDownloadDir(QStringLiteral("/tmp/dl"));
    EXPECT_EQ(hlvc_ctl_reset_ids(nullptr, 0), 0);
    EXPECT_TRUE(m_rec->Take().isEmpty());
    d->SetDownloadDir(QStringLiteral("/tmp/other"));
    EXPECT_EQ(d->GetDownloadDir(), QStringLiteral("/tmp/other"));
    // Only the waiting file is turned back, to 3; the finished and the stopped one keep their
    // states. The event is 256 + 7.
    EXPECT_EQ(FileStates(d, A), (QVector<int>{3, 2, 4}));
    EXPECT_EQ(m_rec->Take(), (QVector<Ev>{{A, 0, 263, 0}}));
}

TEST_F(QueueTest, QueriesAndDownloadMarks)
{
    HalvoDispatch* d = Down();
    DispatchTask* t = MakeTask(A, 2, 0, 1);
    t->tgPath = QStringLiteral("/gate");
    d->AppendDispatchTask(t);
    // One known id is enough: x is in no task, but A-f1 is.
    EXPECT_TRUE(d->FileIsInTaskQueue({QStringLiteral("x"), QStringLiteral("A-f1")}));
    EXPECT_FALSE(d->FileIsInTaskQueue({QStringLiteral("x")}));
    EXPECT_EQ(d->GetFileTgPath(QStringLiteral("A-f0")), QStringLiteral("/gate"));
    EXPECT_TRUE(d->GetFileTgPath(QStringLiteral("x")).isEmpty());
    EXPECT_EQ(d->EnableTaskFiles(A, {QStringLiteral("A-f1")}), 0);
    QStringList ready;
    EXPECT_EQ(d->GetTaskReadyFiles(A, 1, ready), 0);
    // Marks are kept per file, so A-f0 of the same task is not returned.
    EXPECT_EQ(ready, QStringList{QStringLiteral("A-f1")});
    EXPECT_EQ(d->DisableTaskFiles(QStringLiteral("none"), {}), -1);
    EXPECT_EQ(d->GetTaskReadyFiles(QStringLiteral("none"), 0, ready), -1);
    RealTimeFile f;
    EXPECT_EQ(d->GetRealTimeFile(QStringLiteral("A-f0"), f), 0);
    EXPECT_EQ(f.task_id, A);
    EXPECT_EQ(d->GetRealTimeFile(QStringLiteral("x"), f), -1);
}

// Runs without the fixture, with no store and with the default timing. Odd rounds stop the thread
// right after the start and once more through the destructor; even rounds leave the stop to the
// destructor. A lost stop would show as a test that does not end.
TEST(SchedulerLifetime, StopRightAfterStartNeverHangs)
{
    TestCoreLink link;
    for (int i = 0; i < 50; ++i) {
        auto d = std::make_unique<HalvoUploadDispatch>(&link, nullptr, nullptr, 1);
        if (i % 2)
            d->StopThread();
        d->AppendDispatchTask(MakeTask(QStringLiteral("t"), 2, 0));
        d.reset(); // default timing: the stop must cut any pause short
    }
    for (int i = 0; i < 20; ++i) {
        HalvoDownloadDispatch d(&link, nullptr, nullptr, 0, QStringLiteral("/tmp/x"));
        d.StopThread();
        // The running flag is checked only after Wait has returned; the queue must still be usable
        // once the thread has ended.
        d.Wait();
        EXPECT_FALSE(d.IsRunning());
        d.ClearTaskQueue();
    }
}
