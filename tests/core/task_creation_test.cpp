// Task creation, queries and operations on an activated HalvoCore against
// the development server and the transfer library stand-in.
#include "core/task_creation.h"

#include "core/halvo_core.h"
#include "core/portal_file.h"
#include "core/base/preferences.h"
#include "core/base/speed_history.h"
#include "core/base/trace_log.h"
#include "dispatch/DispatchRecords.h"
#include "dispatch/HalvoCache.h"
#include "halvo_core_peer.h"
#include "halvokit/halvokit_control.h"
#include "live_session.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Gives each test one activated user on its own server and app data folder. Tests build packages
// with MakePackage, turn them into tasks through a->core(), and wait for events or list changes
// with WaitFor, because transfers and events arrive after the call has returned.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        a = std::make_unique<LiveUser>(server, "ua", "alice");
        ASSERT_EQ(0, a->activation());
        a->core().SetMaxUploadConcurrentNum(1);
    }
    void TearDown() override
    {
        // The session ends before the library's controls are reset, so no transfer of this user is
        // still running while they change.
        a.reset();
        hlvc_ctl_reset();
    }

    // A package of n small files made by user A, receivers as given.
    QString MakePackage(int n, const QStringList& receivers = {}, int seed = 0)
    {
        // The seed picks the folder. A test that needs several packages passes different seeds,
        // otherwise the later package would be built from the same paths as the earlier one.
        const QString dir = files.file(QString("p%1").arg(seed));
        QStringList names;
        for (int i = 0; i < n; ++i) {
            names << dir + QString("/f%1.bin").arg(i);
            // Sizes are 100 + i bytes, so three files hold 100 + 101 + 102 = 303 bytes, the sum
            // UploadFromPackage expects as the task size.
            WriteAll(names.last(), QByteArray(100 + i, char('a' + i % 26)));
        }
        QString pkgId;
        // With 0 every small file keeps a record of its own, so a package of n files yields n
        // records. The tests count on that when they compare file numbers.
        a->core().SetTreatSmallFileType(0);
        EXPECT_EQ(0, a->core().CreatePackageV3("prj", "Title", "Notes", receivers, names, {}, 1, pkgId));
        return pkgId;
    }

    // The order matters: members are destroyed in reverse, so the app data folder outlives the
    // server, and both outlive the user that works with them.
    ScopedAppData appData;
    LiveServer server;
    TestDir files;
    std::unique_ptr<LiveUser> a;
};

// The address of a package's file list on the development server, used to script its answers.
std::string FilesPath(const QString& pkgId)
{
    return "/halvo/api/v1/packages/" + pkgId.toStdString() + "/files";
}

}  // namespace

TEST(TaskIdCandidate, SuffixAlwaysStays)
{
    // The base has 210 characters and is cut to 127. For candidate 3 the cut must leave room for
    // the suffix: 125 characters of the base, then "-3". If the suffix were cut off instead, all
    // candidates of a long base would be equal and a clash of ids could not be resolved.
    const QString base = "1700000000" + QString(200, QLatin1Char('f'));
    EXPECT_EQ(127, TaskFactory::TaskIdCandidate(base, 0).size());
    const QString third = TaskFactory::TaskIdCandidate(base, 3);
    EXPECT_EQ(127, third.size());
    EXPECT_TRUE(third.endsWith("-3"));
    EXPECT_EQ("17fl1-2", TaskFactory::TaskIdCandidate("17fl1", 2));
}

TEST(TaskGuard, NoSessionAnswersOne)
{
    ScopedAppData appData;
    // This core is built but not activated. Each call below must notice that before it looks at
    // its arguments: with a session, starting an unknown task gives 3, not 1.
    HalvoCore core("K", 1);
    RealTimeTask t;
    QList<RealTimeTask> list;
    QList<RealTimeFile> files;
    int total = 0;
    QString pkg;
    std::vector<FileStat_t> recs;
    EXPECT_EQ(1, core.CreatePackageV3("p", "t", "n", {}, {}, {}, 1, pkg));
    EXPECT_EQ(1, core.CreateUploadTask(QString("pk1"), 1, t));
    EXPECT_EQ(1, core.CreateDownloadTask(QList<QString>{"fl1"}, 1, t));
    EXPECT_EQ(1, core.GetUploadPackageFiles("pk1", recs));
    EXPECT_EQ(1, core.GetUnfinishedUploadTaskList(0, 0, total, list));
    EXPECT_EQ(1, core.GetUploadFileList("t", files));
    EXPECT_EQ(1, core.DeleteUploadTasks({"t"}));
    EXPECT_EQ(1, core.StartDownloadTask("t"));
}

TEST_F(TaskTest, UploadFromPackage)
{
    const QString pkg = MakePackage(3);
    RealTimeTask task;
    // Taken before the call, so it is a lower bound for the build time even if the second changes
    // in between.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // The second argument 0 creates the task without starting it, which is why its state and those
    // of its files are 3 until StartUploadTask.
    ASSERT_EQ(0, a->core().CreateUploadTask(pkg, 0, task));
    EXPECT_EQ(pkg, task.pkgID);
    EXPECT_EQ("Title", task.title);
    EXPECT_EQ("prj", task.projectID);
    EXPECT_EQ(0, task.taskType);
    EXPECT_EQ(3, task.fileNum);
    EXPECT_EQ(3, task.fileNumFile);
    EXPECT_EQ(3, task.taskState);  // interrupted until started
    EXPECT_EQ("f0.bin", task.taskName);
    EXPECT_EQ(100u + 101u + 102u, task.taskSize);
    EXPECT_GE(task.taskBuildTime, before);

    QList<RealTimeFile> files;
    ASSERT_EQ(0, a->core().GetUploadFileList(task.taskId, files));
    ASSERT_EQ(3, files.size());
    // A task id is the build time in seconds followed by the id of the first file.
    // SameFirstFileInOneSecondKeepsBothTasks covers what happens when two tasks get the same one.
    EXPECT_EQ(QString::number(task.taskBuildTime) + files[0].fileId, task.taskId);
    for (const RealTimeFile& f : files)
        EXPECT_EQ(3, f.fileState);
    EXPECT_TRUE(WaitFor([&] { return a->taskEvents().contains("1:" + task.taskId); }));

    // Queued files cannot be queued again.
    RealTimeTask again;
    // One queued file is enough for a refusal with 4, whether the request names the package or a
    // single file of it. The refused call leaves the task id empty.
    EXPECT_EQ(4, a->core().CreateUploadTask(pkg, 0, again));
    EXPECT_EQ(4, a->core().CreateUploadTask(QList<QString>{files[1].fileId}, 0, again));
    EXPECT_TRUE(again.taskId.isEmpty());

    // Started: it runs to the end and leaves the queue for the finished list.
    ASSERT_EQ(0, a->core().StartUploadTask(task.taskId));
    ASSERT_TRUE(WaitFor([&] {
        QList<RealTimeTask> done;
        int total = 0;
        a->core().GetFinishedTaskList(1, 10, total, done);
        return done.size() == 1;
    }));
    // Asked again because the list inside the wait is local to the lambda.
    QList<RealTimeTask> done;
    int total = 0;
    a->core().GetFinishedTaskList(1, 10, total, done);
    EXPECT_EQ(1, total);
    EXPECT_EQ(task.taskId, done[0].taskId);
    EXPECT_EQ(2, done[0].taskState);
    EXPECT_FLOAT_EQ(100.0f, done[0].percent);
    EXPECT_EQ(static_cast<int64_t>(task.taskSize), done[0].finishSize);
    // Not queued any more: the store answers.
    QList<RealTimeFile> stored;
    ASSERT_EQ(0, a->core().GetUploadFileList(task.taskId, stored));
    EXPECT_EQ(3, stored.size());
    // A finished task is still known, so starting it gives 6; an id that was never used gives 3.
    EXPECT_EQ(6, a->core().StartUploadTask(task.taskId));
}

// A finished task whose store write failed was announced finished; it is
// listed as finished, not as unfinished, until a later write stores it.
TEST_F(TaskTest, FinishedTaskWhoseStoreWriteFailedStaysListedAsFinished)
{
    HalvoCore& core = a->core();
    const QString conn = QStringLiteral("refusing-finish");
    {
        // A second connection to the user's own task database lets the test plant a trigger and
        // read raw columns. The block ends the life of this handle early, since a connection can
        // only be removed cleanly once nothing holds it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
        db.setDatabaseName(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                           "/ua/data/4/task_record.db");
        ASSERT_TRUE(db.open());
    }
    auto exec = [&](const QString& sql) {
        QSqlQuery q(QSqlDatabase::database(conn));
        return q.exec(sql);
    };
    auto finishedIds = [&](int& total, int page = 1, int size = 10) {
        QList<RealTimeTask> done;
        // Preset to -1 so that a call which does not fill in the total shows up as a wrong count.
        // The state is joined to each id, so one comparison checks order and state together.
        total = -1;
        core.GetFinishedTaskList(page, size, total, done);
        QStringList ids;
        for (const RealTimeTask& t : done)
            ids << t.taskId + ":" + QString::number(t.taskState);
        return ids;
    };
    auto finish = [&](int seed) {
        RealTimeTask t;
        EXPECT_EQ(0, core.CreateUploadTask(MakePackage(1, {}, seed), 0, t));
        EXPECT_EQ(0, core.StartUploadTask(t.taskId));
        // Waits for the event and not for the finished list, because the list is what this test
        // examines.
        EXPECT_TRUE(WaitFor([&] { return a->taskEvents().contains("9:" + t.taskId); }));
        return t.taskId;
    };
    // Two stored tasks, finished a second apart so their order is known.
    const QString older = finish(10);
    QThread::sleep(1);
    const QString newer = finish(11);
    // Only updates that set a finish time above 0 are refused. Creating and starting a task still
    // reach the store, so the failure hits just the final write.
    ASSERT_TRUE(exec("create trigger refuse_finish before update on dispatch_task "
                     "when new.task_finishTime > 0 begin select raise(abort, 'full'); end"));

    RealTimeTask first;
    ASSERT_EQ(0, core.CreateUploadTask(MakePackage(1, {}, 1), 0, first));
    ASSERT_EQ(0, core.StartUploadTask(first.taskId));
    ASSERT_TRUE(WaitFor([&] { return a->taskEvents().contains("9:" + first.taskId); }));
    // Refreshes the cache by hand, so the lists below do not depend on when the next refresh would
    // have come.
    HalvoCoreTestPeer::Cache(core)->onUpdateUploadTaskCache();
    QList<RealTimeTask> unfinished;
    int total = -1;
    ASSERT_EQ(0, core.GetUnfinishedUploadTaskList(0, 0, total, unfinished));
    EXPECT_EQ(0, total);
    EXPECT_TRUE(unfinished.isEmpty());
    // It leads the finished list; pages are cut from the whole list.
    EXPECT_EQ((QStringList{first.taskId + ":2", newer + ":2", older + ":2"}), finishedIds(total, 0, 0));
    EXPECT_EQ(3, total);
    EXPECT_EQ((QStringList{first.taskId + ":2", newer + ":2"}), finishedIds(total, 1, 2));
    EXPECT_EQ(3, total);
    // The whole list is first, newer, older. Page 2 of size 2 begins at index 2 and holds older
    // alone; page 2 of size 1 begins at index 1 and holds newer. If the unstored task were added
    // after the stored ones had been cut into pages, these would be shifted. A page past the end
    // is empty but still reports the total of 3.
    EXPECT_EQ(QStringList{older + ":2"}, finishedIds(total, 2, 2));
    EXPECT_EQ(QStringList{newer + ":2"}, finishedIds(total, 2, 1));
    EXPECT_TRUE(finishedIds(total, 3, 2).isEmpty());
    EXPECT_EQ(3, total);
    RealTimeTask one;
    ASSERT_EQ(0, core.GetUploadTask(first.taskId, one));
    EXPECT_EQ(2, one.taskState);
    EXPECT_FLOAT_EQ(100.0f, one.percent);
    QList<RealTimeFile> files;
    ASSERT_EQ(0, core.GetUploadFileList(first.taskId, files));
    ASSERT_EQ(1, files.size());
    // The file states must agree with the task: finished in the answer although the store refused
    // the finish.
    EXPECT_EQ(2, files[0].fileState);

    // The store writes again: the next finished task stores both, and each
    // is listed once.
    ASSERT_TRUE(exec("drop trigger refuse_finish"));
    RealTimeTask second;
    ASSERT_EQ(0, core.CreateUploadTask(MakePackage(1, {}, 2), 0, second));
    ASSERT_EQ(0, core.StartUploadTask(second.taskId));
    ASSERT_TRUE(WaitFor([&] { return a->taskEvents().contains("9:" + second.taskId); }));
    const QStringList all = finishedIds(total);
    EXPECT_EQ(4, total);
    EXPECT_EQ(4, all.size());
    EXPECT_TRUE(all.contains(first.taskId + ":2") && all.contains(second.taskId + ":2"));
    // Reads the column itself, because the list alone cannot tell a stored task from one still
    // answered from memory.
    QSqlQuery q(QSqlDatabase::database(conn));
    q.prepare("select task_finishTime from dispatch_task where task_id=?");
    q.addBindValue(first.taskId);
    ASSERT_TRUE(q.exec() && q.next());
    EXPECT_GT(q.value(0).toLongLong(), 0);
    // Lets go of the query's hold on the connection, which Qt requires before removeDatabase.
    q = QSqlQuery();
    QSqlDatabase::removeDatabase(conn);
}

TEST_F(TaskTest, SameFirstFileInOneSecondKeepsBothTasks)
{
    // The user is also a receiver of the package, so the same files can be queued once in each
    // direction.
    const QString pkg = MakePackage(2, {"ua"});
    RealTimeTask up, down;
    ASSERT_EQ(0, a->core().CreateUploadTask(pkg, 0, up));
    ASSERT_EQ(0, a->core().CreateDownloadTask(pkg, 0, down));
    EXPECT_NE(up.taskId, down.taskId);
    // Both ids start from build time and first file, so they clash only when both tasks fall into
    // one second; then the later one takes "-1". If the second changed in between, the ids differ
    // already and no suffix is expected.
    if (up.taskBuildTime == down.taskBuildTime) {
        EXPECT_EQ(up.taskId + "-1", down.taskId);
    }
    RealTimeTask t;
    EXPECT_EQ(0, a->core().GetUploadTask(up.taskId, t));
    EXPECT_EQ(0, a->core().GetDownloadTask(down.taskId, t));
    EXPECT_EQ(1, t.taskType);
    // Deleting one leaves the other, in the scheduler and in the store.
    ASSERT_EQ(0, a->core().DeleteUploadTasks({up.taskId}));
    QList<RealTimeFile> files;
    // The upload is gone completely, while the download with the nearly equal id keeps both of its
    // files.
    EXPECT_EQ(3, a->core().GetUploadFileList(up.taskId, files));
    EXPECT_EQ(0, a->core().GetDownloadFileList(down.taskId, files));
    EXPECT_EQ(2, files.size());
}

TEST_F(TaskTest, ServerPagesThatDoNotAddUp)
{
    const QString pkg = MakePackage(2);
    auto& srv = server.server();
    using velbrook::devserver::Rule;
    struct Case {
        const char* name;
        std::string body;
    };
    // One well-formed record, so the cases fail by their counts and not by a broken entry.
    const std::string rec1 =
        R"({"id":"flX1","package_id":")" + pkg.toStdString() + R"(","name":"a","type":1,"size":1})";
    // Each body contradicts its own total. In the last one a loop that only counted records would
    // take flX1 three times, reach 3 and accept it; the repeated id has to be noticed.
    const Case cases[] = {
        {"empty page before the total", R"({"errno":0,"total_num":5,"files":[]})"},
        {"more records than the total", R"({"errno":0,"total_num":0,"files":[)" + rec1 + "]}"},
        {"the same page for ever", R"({"errno":0,"total_num":3,"files":[)" + rec1 + "]}"},
    };
    for (const Case& c : cases) {
        srv.script("GET", FilesPath(pkg), Rule::fixed(200, c.body));
        RealTimeTask t;
        EXPECT_EQ(kTaskServerUnusable, a->core().CreateUploadTask(pkg, 0, t)) << c.name;
        std::vector<FileStat_t> recs;
        EXPECT_EQ(kTaskServerUnusable, a->core().GetUploadPackageFiles(pkg, recs)) << c.name;
        EXPECT_TRUE(t.taskId.isEmpty());
    }
    // Puts the normal answers back. The empty list then shows that none of the refused creations
    // left a task in the queue.
    srv.clearScripts();
    int total = 0;
    QList<RealTimeTask> list;
    a->core().GetUnfinishedUploadTaskList(0, 0, total, list);
    EXPECT_EQ(0, total);

    // A server failure is returned as its code; records of earlier pages stay.
    srv.script("GET", FilesPath(pkg), Rule::failFirst(1, 150));
    // The server's 150 is returned as 1150. Only the first request fails, so the query after it
    // gets the two real records.
    RealTimeTask t;
    EXPECT_EQ(1150, a->core().CreateUploadTask(pkg, 0, t));
    std::vector<FileStat_t> recs;
    EXPECT_EQ(0, a->core().GetUploadPackageFiles(pkg, recs));
    EXPECT_EQ(2u, recs.size());
}

TEST_F(TaskTest, EmptyPackages)
{
    QString pkg;
    ASSERT_EQ(0, a->core().CreatePackageV3("prj", "Empty", "", {"ua"}, {}, {}, 1, pkg));
    RealTimeTask t;
    // An upload of nothing is an error, not a silent success...
    EXPECT_EQ(kTaskServerUnusable, a->core().CreateUploadTask(pkg, 1, t));
    // ...a download of nothing is nothing to do.
    EXPECT_EQ(0, a->core().CreateDownloadTask(pkg, 1, t));
    // The download returned 0 without making a task, so a caller must look at the task id as well
    // as the result.
    EXPECT_TRUE(t.taskId.isEmpty());
    int total = 0;
    QList<RealTimeTask> list;
    a->core().GetUnfinishedDownloadTaskList(0, 0, total, list);
    EXPECT_EQ(0, total);
}

TEST_F(TaskTest, FromFileIds)
{
    const QString p1 = MakePackage(2, {"ua"}, 1);
    const QString p2 = MakePackage(1, {"ua"}, 2);
    std::vector<FileStat_t> f1, f2;
    ASSERT_EQ(0, a->core().GetUploadPackageFiles(p1, f1));
    ASSERT_EQ(0, a->core().GetUploadPackageFiles(p2, f2));
    ASSERT_EQ(2u, f1.size());
    RealTimeTask t;
    // An empty list of ids is refused with 2, unlike the download of an empty package, which
    // returns 0.
    EXPECT_EQ(2, a->core().CreateDownloadTask(QList<QString>{}, 1, t));
    // The file from p2 is put first on purpose: the task takes its package from the first id, not
    // from the package with more files.
    const QList<QString> ids{f2[0].id, f1[0].id, f1[1].id};
    ASSERT_EQ(0, a->core().CreateDownloadTask(ids, 0, t));
    EXPECT_EQ(p2, t.pkgID);  // the first file's package
    EXPECT_EQ(3, t.fileNum);
    // Stays 0 for a task made from file ids; UploadFromPackage gets 3 here for a package of three
    // files.
    EXPECT_EQ(0, t.fileNumFile);
    QList<RealTimeFile> files;
    ASSERT_EQ(0, a->core().GetDownloadFileList(t.taskId, files));
    ASSERT_EQ(3, files.size());
    // Each file keeps its own package, in the order of the ids given, even though the task as a
    // whole names only p2.
    EXPECT_EQ(p2, files[0].pkgID);
    EXPECT_EQ(p1, files[1].pkgID);
    EXPECT_EQ(p1, files[2].pkgID);
    EXPECT_TRUE(WaitFor([&] { return a->taskEvents().contains("257:" + t.taskId); }));
    EXPECT_EQ(4, a->core().CreateDownloadTask(QList<QString>{f1[1].id}, 0, t));
    // Ids the server does not know.
    RealTimeTask none;
    EXPECT_NE(0, a->core().CreateUploadTask(QList<QString>{"flNoSuchFile"}, 0, none));
    EXPECT_TRUE(none.taskId.isEmpty());
}

TEST_F(TaskTest, QueriesAndOperations)
{
    QStringList ids;
    for (int i = 0; i < 5; ++i) {
        RealTimeTask t;
        ASSERT_EQ(0, a->core().CreateUploadTask(MakePackage(2, {}, 10 + i), 0, t));
        ids << t.taskId;
    }
    // Returns the ids of one page and checks on the way that the total is 5 whatever page is asked
    // for.
    const auto unfinished = [&](int page, int size) {
        QList<RealTimeTask> list;
        int total = -1;
        EXPECT_EQ(0, a->core().GetUnfinishedUploadTaskList(page, size, total, list));
        EXPECT_EQ(5, total);
        QStringList out;
        for (const RealTimeTask& t : list)
            out << t.taskId;
        return out;
    };
    // With five tasks, page 2 of size 2 holds indexes 2 and 3, page 3 only index 4, and page 4
    // nothing. A page or size of 0 turns paging off and gives the whole list.
    EXPECT_EQ(ids.mid(2, 2), unfinished(2, 2));
    EXPECT_EQ(ids.mid(4, 1), unfinished(3, 2));
    EXPECT_TRUE(unfinished(4, 2).isEmpty());
    EXPECT_EQ(ids, unfinished(0, 2));
    EXPECT_EQ(ids, unfinished(2, 0));

    QList<RealTimeTask> found;
    RealTimeTask t3;
    ASSERT_EQ(0, a->core().GetUploadTask(ids[3], t3));
    ASSERT_EQ(0, a->core().SearchUnfinishedUploadTasks(t3.pkgID, found));
    ASSERT_EQ(1, found.size());
    EXPECT_EQ(ids[3], found[0].taskId);

    // Moves answer for the live queue.
    EXPECT_EQ(0, a->core().MoveUploadTask(ids[4], 2));
    EXPECT_EQ(6, a->core().MoveUploadTask(ids[4], 0));  // already first
    EXPECT_EQ(6, a->core().MoveUploadTask(ids[1], 4));
    EXPECT_EQ(6, a->core().MoveUploadTask("nope", 3));
    EXPECT_EQ(0, a->core().SetUploadTaskIndex(ids[4], 3));
    // Index 9 lies outside a queue of five and is refused, not cut down to the last place.
    EXPECT_EQ(6, a->core().SetUploadTaskIndex(ids[4], 9));
    EXPECT_TRUE(WaitFor([&] { return a->taskEvents().contains("4:" + ids[4]); }));

    // Unknown tasks.
    RealTimeTask none;
    QList<RealTimeFile> files;
    EXPECT_EQ(3, a->core().GetUploadTask("nope", none));
    EXPECT_EQ(3, a->core().StartUploadTask("nope"));
    EXPECT_EQ(3, a->core().StartDownloadTask("nope"));
    // Stop answers 6 for an unknown id where start and the queries answer 3; code that compares
    // results must keep the two apart.
    EXPECT_EQ(6, a->core().StopUploadTask("nope"));
    EXPECT_EQ(3, a->core().GetUploadFileList("nope", files));

    // Stop and start of a queued task (held by the library, so it stays).
    QList<RealTimeFile> first;
    ASSERT_EQ(0, a->core().GetUploadFileList(ids[0], first));
    for (const RealTimeFile& f : first)
        hlvc_ctl_hold(f.fileId.toUtf8().constData(), 1);
    // Stopping also succeeds for a task that has not been started yet.
    EXPECT_EQ(0, a->core().StopUploadTask(ids[0]));
    EXPECT_EQ(0, a->core().StartUploadTask(ids[0]));
    EXPECT_TRUE(WaitFor([&] { return a->taskEvents().contains("5:" + ids[0]); }));
    EXPECT_EQ(0, a->core().StopUploadTask(ids[0]));

    // File deletion: the task keeps its other file.
    ASSERT_EQ(0, a->core().GetUploadFileList(ids[1], files));
    ASSERT_EQ(2, files.size());
    // The files variable keeps the list from before the deletion, so the survivor can be compared
    // with files[1].
    ASSERT_EQ(0, a->core().DeleteUploadFiles(ids[1], {files[0].fileId}));
    QList<RealTimeFile> left;
    ASSERT_EQ(0, a->core().GetUploadFileList(ids[1], left));
    ASSERT_EQ(1, left.size());
    EXPECT_EQ(files[1].fileId, left[0].fileId);
    EXPECT_TRUE(WaitFor([&] { return a->taskEvents().contains("3:" + ids[1]); }));

    // Task deletion: events in the order given, gone from queue, store and
    // cache, with the speed history.
    a->core().AddSpeedSample(ids[2], 77);
    // The ids are given against queue order, so the event check below can tell the order of the
    // request from that of the queue.
    ASSERT_EQ(0, a->core().DeleteUploadTasks({ids[2], ids[1]}));
    EXPECT_EQ(3, a->core().GetUploadTask(ids[2], none));
    EXPECT_EQ(3, a->core().GetUploadFileList(ids[1], files));
    int cycle = 0;
    QList<int> samples;
    // The sample added before the deletion gave the task a history, so there was something to
    // remove.
    EXPECT_EQ(3, a->core().ReadBitRate(ids[2], 0, cycle, samples));
    // Waits for the event of the last id given, then compares both positions in one copy of the
    // list.
    ASSERT_TRUE(WaitFor([&] { return a->taskEvents().contains("2:" + ids[1]); }));
    const QStringList events = a->taskEvents();
    EXPECT_LT(events.indexOf("2:" + ids[2]), events.indexOf("2:" + ids[1]));
    int total = 0;
    QList<RealTimeTask> list;
    a->core().GetUnfinishedUploadTaskList(0, 0, total, list);
    // Five tasks less the two deleted. Removing a single file from ids[1] earlier had not changed
    // the number of tasks.
    EXPECT_EQ(3, total);
    for (const RealTimeFile& f : first)
        hlvc_ctl_hold(f.fileId.toUtf8().constData(), 0);
}

TEST_F(TaskTest, DeletedTaskIdNeverNamesAFileOutsideTheHistory)
{
    // A file where a crafted id would lead the history removal.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // History files lie at bitrate/<domain>/<task>, so "../../victim" as a task id would climb two
    // folders and end exactly here.
    const QString victim = appData + "/victim";
    WriteAll(victim, "keep");
    // Ids that match no task are not an error: the call still returns 0.
    ASSERT_EQ(0, a->core().DeleteUploadTasks({"../../victim", "..", "a/b"}));
    EXPECT_EQ("keep", ReadAll(victim));
    // The id ".." would name the bitrate folder itself. It may be absent if no history was ever
    // written, but it must not have turned into something else.
    EXPECT_TRUE(QFileInfo(appData + "/bitrate").isDir() || !QFileInfo(appData + "/bitrate").exists());
}

TEST_F(TaskTest, ConcurrentCreationsOfTheSamePackage)
{
    const QString pkg = MakePackage(3);
    // The threads count at the same time, so the counters are atomic.
    std::atomic<int> created{0}, queued{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            RealTimeTask t;
            // All four ask for the same package, each with a task of its own. Looking for queued
            // files and adding new ones must act as one step; otherwise two threads could both
            // find the files free and both get 0.
            const int r = a->core().CreateUploadTask(pkg, 0, t);
            (r == 0 ? created : queued)++;
        });
    }
    for (auto& th : threads)
        th.join();
    // The second counter takes any result other than 0, so it shows that three calls were refused
    // but not with which code.
    EXPECT_EQ(1, created.load());
    EXPECT_EQ(3, queued.load());
}

TEST_F(TaskTest, GatePackageAndUploadRetryTheServer)
{
    const QString gate = files.file("gate");
    WriteAll(gate + "/top.txt", "top");
    WriteAll(gate + "/Sub/s.txt", "sub");
    // The second field is the folder relative to the gate root: empty for top.txt, "/Sub" for
    // s.txt. It comes back as the path of the file records below.
    PortalFile top{gate, "", gate + "/top.txt", gate, "top.txt"};
    PortalFile sub{gate + "/Sub", "/Sub", gate + "/Sub/s.txt", gate, "s.txt"};
    PortalFile folder{gate, "", gate + "/Sub", gate, "Sub"};
    QString pkg;
    a->core().SetTreatSmallFileType(4);  // never merges gate packages
    ASSERT_EQ(0, a->core().CreatePackagePortalV3("prj", "Gate", "", {}, {&top, &sub}, {&folder}, 0, pkg));
    std::vector<FileStat_t> recs;
    ASSERT_EQ(0, a->core().GetUploadPackageFiles(pkg, recs));
    ASSERT_EQ(3u, recs.size());
    // Files come first in the order given, then the folder, whose path carries a closing slash
    // that the path of a file inside it lacks.
    EXPECT_STREQ("", recs[0].path);
    EXPECT_STREQ("/Sub", recs[1].path);
    EXPECT_STREQ("/Sub/", recs[2].path);
    // A composition of 0 in every record shows that nothing was merged, despite the setting of 4
    // above.
    for (const FileStat_t& r : recs)
        EXPECT_EQ(0, r.composition);

    // The package query fails twice; the gate upload asks again after 1 s.
    server.server().script("GET", "/halvo/api/v1/packages/" + pkg.toStdString(),
                           velbrook::devserver::Rule::failFirst(2, 150));
    RealTimeTask t;
    t.tgPath = "as given";
    ASSERT_EQ(0, a->core().CreateUploadTask(gate, pkg, 0, t));
    // The caller's own value is left alone, while the stored task receives the gate folder. That
    // is not tied to the return of the call, so the test polls for it.
    EXPECT_EQ("as given", t.tgPath);
    RealTimeTask stored;
    ASSERT_TRUE(WaitFor([&] {
        return a->core().GetUploadTask(t.taskId, stored) == 0 && stored.tgPath == gate;
    }));
    // Two failed queries give two retry lines; the third query succeeds, so there must be no line
    // for a third retry.
    const QString trace = QString::fromUtf8(ReadAll(TraceLogPathForToday()));
    EXPECT_TRUE(trace.contains("[CreateUploadTask] get package: " + pkg + " fail: 1150, retrying 1 ..."));
    EXPECT_TRUE(trace.contains("[CreateUploadTask] get package: " + pkg + " fail: 1150, retrying 2 ..."));
    EXPECT_FALSE(trace.contains("retrying 3 ..."));
}

TEST(TaskPlans, StartFollowsThePlanOfItsDirection)
{
    struct Case {
        const char* name;
        int uploadMode;
        const char* planTime;
        int downloadMode;
        bool uploadStarts;
        bool downloadStarts;
    };
    // Mode 0 starts at once, 1 holds the task, and 2 starts it only if the time of day has passed:
    // 00:00:00 always has, 23:59:59 is still to come. The directions get different modes so that a
    // mix-up of their settings would show.
    const Case cases[] = {
        {"at once", 0, "00:00:00", 0, true, true},
        {"plan time passed", 2, "00:00:00", 1, true, false},
        {"plan time later today", 2, "23:59:59", 0, false, true},
        {"held", 1, "00:00:00", 1, false, false},
    };
    for (const Case& c : cases) {
        ScopedAppData appData;
        {
            // The preferences must be in the file before the user is created. The block destroys
            // the QSettings object, which writes its values out.
            QSettings s(PreferencesPath(), QSettings::IniFormat);
            s.setValue(PrefKey::UploadPlanMode, c.uploadMode);
            s.setValue(PrefKey::UploadPlanTime, c.planTime);
            s.setValue(PrefKey::DownloadPlanMode, c.downloadMode);
        }
        LiveServer server;
        LiveUser a(server, "ua", "alice");
        ASSERT_EQ(0, a.activation()) << c.name;
        TestDir files;
        WriteAll(files.file("x.bin"), "x");
        QString pkg;
        ASSERT_EQ(0, a.core().CreatePackageV3("prj", "T", "", {"ua"}, {files.file("x.bin")}, {}, 1, pkg));
        RealTimeTask up, down;
        // Held by the library so that a started task stays in the queue.
        std::vector<FileStat_t> recs;
        ASSERT_EQ(0, a.core().GetUploadPackageFiles(pkg, recs));
        hlvc_ctl_hold(recs[0].id, 1);
        // The second argument 1 asks for a start, but the plan of the direction decides. The other
        // tests of creation mostly pass 0 and are not affected by it.
        ASSERT_EQ(0, a.core().CreateUploadTask(pkg, 1, up)) << c.name;
        ASSERT_EQ(0, a.core().CreateDownloadTask(pkg, 1, down)) << c.name;
        QList<RealTimeFile> files1, files2;
        ASSERT_EQ(0, a.core().GetUploadFileList(up.taskId, files1));
        ASSERT_EQ(0, a.core().GetDownloadFileList(down.taskId, files2));
        // Compared with 3 only, since a started file may be waiting or already running when it is
        // looked at.
        EXPECT_EQ(c.uploadStarts, files1[0].fileState != 3) << c.name;
        EXPECT_EQ(c.downloadStarts, files2[0].fileState != 3) << c.name;
        // Clears the hold, so the next case begins with no file held.
        hlvc_ctl_reset();
    }
}
