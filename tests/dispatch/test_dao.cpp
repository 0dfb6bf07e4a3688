/*
 * Tests HalvoDao against real SQLite files in temporary folders: task and file storage, paging,
 * the finished count, deletion, small files, table creation and download locations. Tests build
 * tasks in memory, write them through the DAO and compare what a search returns, in some cases
 * with a second, raw connection to the same file. Ownership runs both ways: a test still owns what
 * it wrote and also owns the objects a search gave it, so it frees both. The last tests prepare
 * their database files with plain SQL before a HalvoDao opens them.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>
#include <vector>

#include "DispatchTestSupport.h"
#include "HalvoDao.h"

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and new
// database files.
class DaoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, which would otherwise use a
        // null m_dao.
        ASSERT_TRUE(m_dir.isValid());
        m_dao = std::make_unique<HalvoDao>(Path("task_record.db"), Path("file_record.db"));
    }
    QString Path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // The tasks in the returned list belong to the caller, who releases them with Free.
    QList<DispatchTask*> Unfinished(int type)
    {
        QList<DispatchTask*> out;
        m_dao->SearchDispatchTask(type, false, &out);
        return out;
    }
    static void Free(QList<DispatchTask*>& l)
    {
        for (DispatchTask* t : l)
            destroy_task(t);
        // Clearing removes the dangling pointers, so the same list can be passed to the next
        // search.
        l.clear();
    }

    // Declared before m_dao and therefore destroyed after it: the DAO is gone before the folder is
    // removed.
    QTemporaryDir m_dir;
    std::unique_ptr<HalvoDao> m_dao;
};

// Runs sql on a plain connection to a database file.
void RunSql(const QString& path, const QStringList& statements)
{
    {
        // The connection has a name of its own to stay apart from other connections. The inner
        // block destroys db and the queries before removeDatabase, which Qt requires to come after
        // the last use of the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        for (const QString& s : statements) {
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(s)) << s.toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
}

} // namespace

TEST_F(DaoTest, TaskRoundTripKeepsEveryField)
{
    // Quotes and SQL text in values are data, never statements.
    DispatchTask* t = MakeTask(QStringLiteral("id'); drop table dispatch_task;--"), 3, 3, 1, 77);
    // The fields get values that differ from each other, so two swapped columns would show;
    // fileNumFile is 9 while fileNum stays 3, for example.
    t->task_startTime = 11;
    t->task_totalPauseTime = 5;
    t->tgPath = QStringLiteral("/gate");
    t->fileNumFile = 9;
    t->files[1]->fileComposition = 4;
    t->files[1]->fileType = 2;
    t->files[2]->file_startTime = 123;
    t->files[2]->file_totalPauseTime = 4;
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));

    DispatchTask back;
    ASSERT_TRUE(m_dao->SearchDispatchTask(t->task_id, &back));
    EXPECT_EQ(back.task_id, t->task_id);
    EXPECT_EQ(back.task_name, t->task_name);
    EXPECT_EQ(back.task_type, 1);
    // Three files of 77 bytes each: 3 * 77 = 231.
    EXPECT_EQ(back.task_size, 231u);
    EXPECT_EQ(back.task_buildTime, t->task_buildTime);
    EXPECT_EQ(back.task_startTime, 11);
    EXPECT_EQ(back.task_totalPauseTime, 5u);
    EXPECT_EQ(back.pkgID, t->pkgID);
    EXPECT_EQ(back.projectName, t->projectName);
    EXPECT_EQ(back.fileNum, 3);
    EXPECT_EQ(back.fileNumFile, 9);
    EXPECT_EQ(back.tgPath, QStringLiteral("/gate"));
    ASSERT_EQ(back.files.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back.files[i]->fileID, t->files[i]->fileID);
        EXPECT_EQ(back.files[i]->fileSize, 77u);
        EXPECT_EQ(back.files[i]->fileState, 3);
        // MakeTask sets dirty to 1, yet files read from the store come back with 0, as they match
        // their rows.
        EXPECT_EQ(back.files[i]->dirty, 0);
    }
    EXPECT_EQ(back.files[1]->fileComposition, 4);
    EXPECT_EQ(back.files[1]->fileType, 2);
    EXPECT_EQ(back.files[2]->file_startTime, 123);
    EXPECT_EQ(back.files[2]->file_totalPauseTime, 4u);
    // back lives on the stack, so destroy_task is not for it. Its files are heap objects and are
    // freed one by one, then the list is cleared so that it keeps no dangling pointers.
    for (DispatchFile* f : back.files)
        destroy_file(f);
    back.files.clear();

    // The task has type 1, so a search for type 1 finds it and one for type 0, further down, must
    // not.
    QList<DispatchTask*> l = Unfinished(1);
    EXPECT_EQ(l.size(), 1);
    Free(l);
    EXPECT_TRUE(Unfinished(0).isEmpty());
    destroy_task(t);
}

// A failed lookup returns false and must leave the caller's task as it was constructed.
TEST_F(DaoTest, MissingTaskLeavesTheFreshTaskEmpty)
{
    DispatchTask t;
    EXPECT_FALSE(m_dao->SearchDispatchTask(QStringLiteral("nope"), &t));
    EXPECT_TRUE(t.task_id.isEmpty());
    EXPECT_TRUE(t.files.isEmpty());
}

TEST_F(DaoTest, CollidingTaskIdIsReportedNotDropped)
{
    DispatchTask* a = MakeTask(QStringLiteral("same"), 2);
    DispatchTask* b = MakeTask(QStringLiteral("same"), 3);
    // "other" is a file the stored task lacks. If part of the refused insert stayed behind, the
    // search below would return more than the first task's two files.
    b->files[0]->fileID = QStringLiteral("other");
    ASSERT_TRUE(m_dao->InsertDispatchTask(a));
    EXPECT_FALSE(m_dao->InsertDispatchTask(b));
    // The stored task is the first one, with only its own files.
    QList<DispatchFile*> files;
    m_dao->SearchDispatchFile(QStringLiteral("same"), &files);
    EXPECT_EQ(files.size(), 2);
    for (DispatchFile* f : files)
        destroy_file(f);
    destroy_task(a);
    destroy_task(b);
}

// The clash appears only at the second file, when the first has raised no error. That the task
// cannot be found afterwards shows the insert is one transaction.
TEST_F(DaoTest, FailingStatementRollsBackTheWholeWrite)
{
    DispatchTask* t = MakeTask(QStringLiteral("dup"), 2);
    t->files[1]->fileID = t->files[0]->fileID; // primary key clash on the second file
    EXPECT_FALSE(m_dao->InsertDispatchTask(t));
    DispatchTask back;
    EXPECT_FALSE(m_dao->SearchDispatchTask(QStringLiteral("dup"), &back));
    destroy_task(t);
}

TEST_F(DaoTest, UnopenableDatabaseFailsEveryCall)
{
    // SQLite creates a database file that does not exist but not the folders above it, so this
    // open fails.
    HalvoDao bad(m_dir.filePath(QStringLiteral("no/such/dir/task.db")), QString());
    DispatchTask* t = MakeTask(QStringLiteral("t"), 1);
    EXPECT_FALSE(bad.InsertDispatchTask(t));
    // The cast picks the overload that takes one const task, apart from the one for a list of
    // tasks.
    EXPECT_FALSE(bad.UpdateDispatchTask(static_cast<DispatchTask const*>(t)));
    QList<DispatchTask*> tasks{t};
    EXPECT_FALSE(bad.UpdateDispatchTask(&tasks));
    EXPECT_FALSE(bad.DeleteDispatchTask(QStringLiteral("t")));
    QList<DispatchTask*> out;
    EXPECT_FALSE(bad.SearchDispatchTask(0, false, &out));
    int total = -1;
    EXPECT_FALSE(bad.SearchFinishedDispatchTask(1, 10, &total, &out));
    // The failed searches must not have added anything to the list, or there would be tasks here
    // that nobody frees.
    EXPECT_TRUE(out.isEmpty());
    destroy_task(t);
}

TEST_F(DaoTest, PagesFinishedTasksNewestFirst)
{
    int total = -1;
    QList<DispatchTask*> page;
    // The total is a required output: the same call with a null pointer is refused, while an empty
    // store is a success with total 0.
    EXPECT_FALSE(m_dao->SearchFinishedDispatchTask(1, 10, nullptr, &page));
    EXPECT_TRUE(m_dao->SearchFinishedDispatchTask(1, 10, &total, &page));
    EXPECT_EQ(total, 0);
    EXPECT_TRUE(page.isEmpty());

    for (int i = 0; i < 25; ++i) {
        DispatchTask* t = MakeTask(QStringLiteral("done%1").arg(i), 1, 2);
        t->task_finishTime = 1000 + i;
        ASSERT_TRUE(m_dao->InsertDispatchTask(t));
        destroy_task(t);
    }
    // An unfinished task, which must appear neither in the pages nor in the total of 25.
    DispatchTask* open = MakeTask(QStringLiteral("open"), 1);
    ASSERT_TRUE(m_dao->InsertDispatchTask(open));
    destroy_task(open);

    ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(2, 10, &total, &page));
    EXPECT_EQ(total, 25);
    ASSERT_EQ(page.size(), 10);
    for (int i = 0; i < 10; ++i) {
        // Finish times run from 1000 to 1024. Page 2 of size 10 skips 1024 to 1015, so row 0 has
        // 1024 - 10 - 0 = 1014 and row 9 has 1005.
        EXPECT_EQ(page[i]->task_finishTime, 1000 + 24 - 10 - i);
        EXPECT_EQ(page[i]->files.size(), 1);
    }
    Free(page);
    // Page 0 means no paging and returns all 25 rows; a page size of 0, tested next, does the same
    // even for page 3.
    ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(0, 10, &total, &page));
    EXPECT_EQ(page.size(), 25);
    Free(page);
    ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(3, 0, &total, &page));
    EXPECT_EQ(page.size(), 25);
    Free(page);

    // A task finishing later is counted at once.
    DispatchTask* late = MakeTask(QStringLiteral("late"), 1, 2);
    // Stored before its finish time is set, so the update has to move it from the unfinished to
    // the finished tasks.
    ASSERT_TRUE(m_dao->InsertDispatchTask(late));
    late->task_finishTime = 5000;
    ASSERT_TRUE(m_dao->UpdateDispatchTask(static_cast<DispatchTask const*>(late)));
    destroy_task(late);
    // With one row per page the total still covers the whole store, 25 + 1 = 26, and "late" leads
    // because 5000 is above 1024.
    ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(1, 1, &total, &page));
    EXPECT_EQ(total, 26);
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page[0]->task_id, QStringLiteral("late"));
    Free(page);

    QList<DispatchTask*> finished;
    EXPECT_TRUE(m_dao->SearchDispatchTask(0, true, &finished));
    EXPECT_EQ(finished.size(), 26);
    Free(finished);
}

// Count of finished tasks straight from the file, on a connection of its own.
int CountFinishedOnDisk(const QString& path)
{
    // Stays -1 when the file cannot be opened or queried, a value no real count can equal.
    int n = -1;
    {
        // The block ends the life of db and the query before the connection is removed by name.
        // The count skips rows whose delete_tag is set, as deleted tasks do not belong in the
        // total.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("select count(*) from dispatch_task where delete_tag = 0 and "
                                      "task_finishTime>0")) && q.next())
                n = q.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return n;
}

// Each step changes the store in one way and then compares the DAO's total with a count made
// directly on the file, so a running total that drifts is caught at the step that caused it.
TEST_F(DaoTest, FinishedCountFollowsEveryWriteWithoutARecount)
{
    auto finished = [](const QString& id, int64_t when, int type = 0) {
        DispatchTask* t = MakeTask(id, 2, 2, type);
        t->task_finishTime = when;
        return t;
    };
    // Owns every task passed to a write and frees it with destroy_task, also when an ASSERT leaves
    // the test early.
    std::vector<std::unique_ptr<DispatchTask, void (*)(DispatchTask*)>> keep;
    auto own = [&](DispatchTask* t) {
        keep.emplace_back(t, destroy_task);
        return t;
    };
    int total = -1;
    QList<DispatchTask*> page;
    // An ASSERT inside this lambda leaves only the lambda; the test goes on with its next step and
    // has the failure recorded with the step's name.
    auto expectCount = [&](const char* step) {
        ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(1, 5, &total, &page)) << step;
        EXPECT_EQ(total, CountFinishedOnDisk(Path("task_record.db"))) << step;
        Free(page);
    };
    expectCount("empty");  // counted once here; every later figure is kept
    ASSERT_TRUE(m_dao->InsertDispatchTask(own(finished(QStringLiteral("a"), 10))));
    ASSERT_TRUE(m_dao->InsertDispatchTask(own(finished(QStringLiteral("b"), 20))));
    DispatchTask* open = own(MakeTask(QStringLiteral("c"), 1));
    ASSERT_TRUE(m_dao->InsertDispatchTask(open));
    expectCount("inserts");
    // "a" is stored already, so nothing is written and the total must not grow, although the
    // rejected task has a finish time.
    EXPECT_FALSE(m_dao->InsertDispatchTask(own(finished(QStringLiteral("a"), 30))));  // id taken
    expectCount("refused insert");
    // "c" goes from unfinished to finished, which adds one. The repeated update finds it finished
    // and must add nothing.
    open->task_finishTime = 40;
    ASSERT_TRUE(m_dao->UpdateDispatchTask(static_cast<DispatchTask const*>(open)));
    ASSERT_TRUE(m_dao->UpdateDispatchTask(static_cast<DispatchTask const*>(open)));  // again: no change
    ASSERT_TRUE(m_dao->UpdateDispatchTask(static_cast<DispatchTask const*>(own(finished(QStringLiteral("none"), 5)))));
    expectCount("single updates");
    // Queue save: "a" becomes unfinished, "d" is new and finished, "b" twice.
    DispatchTask* a = own(MakeTask(QStringLiteral("a"), 2));
    // The changes offset each other: "a" leaves the finished tasks, "d" joins them, and "b" was
    // finished before and stays so, however often it is listed.
    QList<DispatchTask*> queue{a, own(finished(QStringLiteral("d"), 50)), own(finished(QStringLiteral("b"), 20)),
                               own(finished(QStringLiteral("b"), 25))};
    ASSERT_TRUE(m_dao->UpdateDispatchTask(&queue));
    expectCount("queue save");
    // A queue save that meets a task of the other type is refused whole.
    QList<DispatchTask*> clash{own(finished(QStringLiteral("e"), 60)), own(finished(QStringLiteral("d"), 70, 1))};
    EXPECT_FALSE(m_dao->UpdateDispatchTask(&clash));
    expectCount("refused queue save");
    // "b" is named twice but may lower the total only once, and "a" is unfinished by now and
    // lowers nothing. The final total of 2 also shows that "e" from the refused save was not
    // stored.
    ASSERT_TRUE(m_dao->DeleteDispatchTask(QStringList{QStringLiteral("b"), QStringLiteral("b"), QStringLiteral("a"),
                                                      QStringLiteral("none")}));
    expectCount("deletes");
    EXPECT_EQ(total, 2);  // c and d
}

TEST_F(DaoTest, APageReadsEachTasksOwnFilesInOrder)
{
    for (int i = 0; i < 12; ++i) {
        // Task i gets i % 4 files, so the newest five, p11 to p7, have 3, 2, 1, 0 and 3. Files
        // assigned to the wrong task would change these numbers.
        DispatchTask* t = MakeTask(QStringLiteral("p%1").arg(i), i % 4, 2);
        t->task_finishTime = 100 + i;
        ASSERT_TRUE(m_dao->InsertDispatchTask(t));
        destroy_task(t);
    }
    // Hides the middle file of p7, so the page must show p7-f0 and p7-f2, in that order.
    ASSERT_TRUE(m_dao->DeleteDispatchFile(QStringLiteral("p7"), {QStringLiteral("p7-f1")}));
    int total = 0;
    QList<DispatchTask*> page;
    ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(1, 5, &total, &page));
    EXPECT_EQ(total, 12);
    ASSERT_EQ(page.size(), 5);
    for (DispatchTask* t : page) {
        // The list read for this one task is the reference for the files that came with the page,
        // in number, order and owner.
        QList<DispatchFile*> own;
        m_dao->SearchDispatchFile(t->task_id, &own);
        ASSERT_EQ(t->files.size(), own.size()) << t->task_id.toStdString();
        for (int i = 0; i < own.size(); ++i) {
            EXPECT_EQ(t->files[i]->fileID, own[i]->fileID);
            EXPECT_EQ(t->files[i]->task_id, t->task_id);
        }
        for (DispatchFile* f : own)
            destroy_file(f);
    }
    EXPECT_EQ(page[0]->task_id, QStringLiteral("p11"));
    EXPECT_EQ(page[0]->files.size(), 3);
    EXPECT_EQ(page[3]->files.size(), 0);  // p8 has none
    EXPECT_EQ(page[4]->files.size(), 2);  // p7: one of its three is hidden
    Free(page);
}

TEST_F(DaoTest, PagesFromBothEndsJoinIntoTheWholeListWithTies)
{
    for (int i = 0; i < 23; ++i) {
        DispatchTask* t = MakeTask(QStringLiteral("t%1").arg(i), 1, 2);
        // Integer division gives t0 to t2 the time 100 and t21 and t22 the time 107. Ties need a
        // fixed order, or a task could appear on two pages or on none.
        t->task_finishTime = 100 + i / 3;  // three tasks per finish time
        ASSERT_TRUE(m_dao->InsertDispatchTask(t));
        destroy_task(t);
    }
    int total = 0;
    QList<DispatchTask*> all;
    ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(0, 0, &total, &all));
    ASSERT_EQ(all.size(), 23);
    // The sizes cover single rows, uneven last pages and the edges around 23: 22 leaves one row
    // for page 2, 23 fits exactly and 30 is more than there is. With 5, pages 1 to 4 are full and
    // page 5 has three rows.
    for (int size : {1, 4, 5, 22, 23, 30}) {
        QStringList joined;
        // Size 1 needs 23 pages, so even there page 24 lies past the end; such a page must succeed
        // and add no rows.
        for (int page = 1; page <= 24; ++page) {
            QList<DispatchTask*> part;
            ASSERT_TRUE(m_dao->SearchFinishedDispatchTask(page, size, &total, &part));
            EXPECT_LE(part.size(), size);
            for (DispatchTask* t : part) {
                joined << t->task_id;
                EXPECT_EQ(t->files.size(), 1);
            }
            Free(part);
        }
        ASSERT_EQ(joined.size(), 23) << "page size " << size;
        for (int i = 0; i < 23; ++i)
            EXPECT_EQ(joined[i], all[i]->task_id) << "page size " << size << " row " << i;
    }
    // Equal neighbours are allowed because of the ties; only a rise in finish time would break the
    // order.
    for (int i = 1; i < all.size(); ++i)
        EXPECT_GE(all[i - 1]->task_finishTime, all[i]->task_finishTime);
    Free(all);
}

TEST_F(DaoTest, QueueSaveStoresFileStatesSoFinishedFilesStayFinished)
{
    DispatchTask* t = MakeTask(QStringLiteral("q"), 3);
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    // Files end up in three situations: 0 finishes, 1 changes to state 0 and 2 keeps the state it
    // was inserted with. The task itself gets no finish time and so stays among the unfinished
    // ones.
    t->files[0]->fileState = 2;
    t->files[0]->file_finishTime = 500;
    t->files[1]->fileState = 0;
    t->task_startTime = 7;
    DispatchTask* fresh = MakeTask(QStringLiteral("new"), 1); // no row yet: inserted
    QList<DispatchTask*> queue{t, fresh};
    ASSERT_TRUE(m_dao->UpdateDispatchTask(&queue));

    QList<DispatchTask*> back = Unfinished(0);
    ASSERT_EQ(back.size(), 2);
    // The test does not rely on the order of the two unfinished tasks but picks "q" by its id.
    DispatchTask* q = back[0]->task_id == QStringLiteral("q") ? back[0] : back[1];
    EXPECT_EQ(q->task_startTime, 7);
    ASSERT_EQ(q->files.size(), 3);
    EXPECT_EQ(q->files[0]->fileState, 2);
    EXPECT_EQ(q->files[0]->file_finishTime, 500);
    EXPECT_EQ(q->files[1]->fileState, 0);
    // Untouched since MakeTask, whose default state is stored as 3.
    EXPECT_EQ(q->files[2]->fileState, 3);
    Free(back);
    destroy_task(t);
    destroy_task(fresh);
}

// The update for one task has to write its file rows as well: the second file's new state and
// pause time are read back along with the task's finish time.
TEST_F(DaoTest, SingleTaskUpdateWritesTimesAndStates)
{
    DispatchTask* t = MakeTask(QStringLiteral("u"), 2);
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    t->task_finishTime = 99;
    t->files[1]->fileState = 2;
    t->files[1]->file_totalPauseTime = 3;
    ASSERT_TRUE(m_dao->UpdateDispatchTask(static_cast<DispatchTask const*>(t)));
    DispatchTask back;
    ASSERT_TRUE(m_dao->SearchDispatchTask(QStringLiteral("u"), &back));
    EXPECT_EQ(back.task_finishTime, 99);
    EXPECT_EQ(back.files[1]->fileState, 2);
    EXPECT_EQ(back.files[1]->file_totalPauseTime, 3u);
    for (DispatchFile* f : back.files)
        destroy_file(f);
    back.files.clear();
    destroy_task(t);
}

TEST_F(DaoTest, DeletedFileIsHiddenButStillListedAsContainer)
{
    DispatchTask* t = MakeTask(QStringLiteral("d"), 2);
    // File 0 gets composition 4 and an absolute path, which SearchMergeFile is expected to return
    // below.
    t->files[0]->fileComposition = 4;
    t->files[0]->filePath_Abs = QStringLiteral("/c/container");
    ASSERT_TRUE(m_dao->InsertDispatchTask(t));
    // Deleting a file hides it from the file search, but its path must still be found through
    // SearchMergeFile until the whole task is deleted.
    ASSERT_TRUE(m_dao->DeleteDispatchFile(QStringLiteral("d"), {t->files[0]->fileID}));

    QList<DispatchFile*> files;
    m_dao->SearchDispatchFile(QStringLiteral("d"), &files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0]->fileID, t->files[1]->fileID);
    destroy_file(files[0]);

    QStringList containers;
    m_dao->SearchMergeFile({QStringLiteral("d")}, containers);
    EXPECT_EQ(containers, QStringList{QStringLiteral("/c/container")});

    ASSERT_TRUE(m_dao->DeleteDispatchTask(QStringLiteral("d")));
    // Cleared first, so that an empty list afterwards can only mean the search added nothing.
    containers.clear();
    m_dao->SearchMergeFile({QStringLiteral("d")}, containers);
    EXPECT_TRUE(containers.isEmpty());
    EXPECT_TRUE(Unfinished(0).isEmpty());
    destroy_task(t);
}

TEST_F(DaoTest, SmallFilesComeBackInMemberOrder)
{
    // Builds one small-file record; combination_fname names the container it belongs to and is
    // what DeleteSmallFile goes by.
    auto make = [](const char* name, const char* container) {
        auto* s = new SFile();
        s->file_abs = QString::fromLatin1(name);
        s->file_path = QStringLiteral("/p");
        s->file_size = 3;
        s->file_mode = 0644;
        s->combination_fname = QString::fromLatin1(container);
        return s;
    };
    QList<SFile*> first{make("a", "X"), make("b", "X")};
    QList<SFile*> second{make("c", "Y"), make("d", "Y"), make("e", "Y")};
    ASSERT_TRUE(m_dao->InsertSmallFile(&first));
    ASSERT_TRUE(m_dao->InsertSmallFile(&second));
    QList<SFile*> back;
    ASSERT_TRUE(m_dao->SearchSmallFile(&back));
    QStringList x, y;
    // Splitting by container checks the order within X and within Y without assuming which
    // container comes first.
    for (SFile* s : back)
        (s->combination_fname == QStringLiteral("X") ? x : y).append(s->file_abs);
    EXPECT_EQ(x, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(y, (QStringList{QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e")}));
    EXPECT_EQ(back[0]->file_mode, 0644);
    qDeleteAll(back);
    back.clear();

    // Removes both members of X by container name, which leaves the three of Y.
    ASSERT_TRUE(m_dao->DeleteSmallFile({QStringLiteral("X")}));
    ASSERT_TRUE(m_dao->SearchSmallFile(&back));
    EXPECT_EQ(back.size(), 3);
    qDeleteAll(back);
    // Inserting did not take over the records, so the test frees its own lists as well as those
    // the searches returned.
    qDeleteAll(first);
    qDeleteAll(second);
}

TEST(DaoSchema, OldDatabaseGainsFileNumFileColumn)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.db"));
    // An insert without a column list must fill every column, so the row has fifteen values for
    // fifteen columns; fileNumFile is not among them.
    RunSql(path, {
        QStringLiteral("create table dispatch_task(task_id text primary key not null unique,task_name text,"
                       "task_type integer,task_size bigint,task_buildTime integer,task_startTime integer,"
                       "task_finishTime integer,task_totalPauseTime bigint,pkgID text,title text,projectID text,"
                       "projectName text,fileNum integer,tgPath text,delete_tag integer)"),
        QStringLiteral("create table dispatch_file(fileID text not null,fileComposition integer,fileName text,"
                       "fileType integer,fileSize bigint,filePath text,filePath_Abs text,pkgID text,title text,"
                       "projectID text,projectName text,fileState integer,file_startTime integer,"
                       "file_finishTime integer,file_totalPauseTime bigint,task_id text not null,"
                       "delete_tag integer,primary key(fileID, task_id))"),
        QStringLiteral("insert into dispatch_task values('old','n',0,5,1,0,0,0,'p','t','pr','pn',1,'',0)"),
    });
    // Opening the old file has to be enough: the column exists afterwards, and the old row, which
    // never had a value for it, reads as 0.
    HalvoDao dao(path, QString());
    EXPECT_TRUE(dao.check_fileNumFile_column_exists_in_dispatch_task_table());
    QList<DispatchTask*> out;
    ASSERT_TRUE(dao.SearchDispatchTask(0, false, &out));
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0]->task_id, QStringLiteral("old"));
    EXPECT_EQ(out[0]->fileNumFile, 0);
    destroy_task(out[0]);
}

// The stored statement of each table of a database file, by table name.
QMap<QString, QString> TableStatements(const QString& path)
{
    QMap<QString, QString> out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("schema"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            // sqlite_master keeps the text of each create statement, so comparing the maps also
            // finds a table with different columns. A file that cannot be opened gives an empty
            // map.
            q.exec(QStringLiteral("select name, sql from sqlite_master where type='table'"));
            while (q.next())
                out.insert(q.value(0).toString(), q.value(1).toString());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("schema"));
    return out;
}

// A file left empty or half made (a crash while the store was created)
// gets its missing tables on the next open; what it held stays.
TEST(DaoSchema, MissingTablesAreMadeOnOpenAndStoredRowsStay)
{
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("fresh.db"));
    { HalvoDao dao(fresh, QString()); }
    // A store made by the DAO itself is the reference that both damaged files must match in the
    // end.
    const QMap<QString, QString> schema = TableStatements(fresh);
    // QMap sorts its keys, so the expected names are in alphabetical order.
    ASSERT_EQ(schema.keys(), (QStringList{"dispatch_file", "dispatch_task", "small_file"}));

    enum Start { ZeroLength, OnlyTheTaskTable };
    for (Start start : {ZeroLength, OnlyTheTaskTable}) {
        SCOPED_TRACE(start);
        // The enum value becomes part of the name, so the two cases use case0.db and case1.db and
        // do not share a file.
        const QString path = dir.filePath(QStringLiteral("case%1.db").arg(start));
        if (start == ZeroLength) {
            QFile empty(path);
            ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
            empty.close();
            ASSERT_EQ(QFileInfo(path).size(), 0);
        } else {
            // Creates the task table with the reference's own statement, so the file differs from
            // a complete one only in the two tables it lacks and in the stored row.
            RunSql(path, {schema.value(QStringLiteral("dispatch_task")),
                          QStringLiteral("insert into dispatch_task values('kept','n',0,5,1,0,0,0,'p','t','pr','pn',1,"
                                         "'',0,1)")});
        }
        {
            // One write to each kind of table shows that the added tables work; the block then
            // ends the DAO before the schema is read from the file.
            HalvoDao dao(path, QString());
            DispatchTask* t = MakeTask(QStringLiteral("new"), 2);
            EXPECT_TRUE(dao.InsertDispatchTask(t));
            destroy_task(t);
            // The list serves twice: first it holds the test's own record, then, once freed and
            // cleared, the one the search returns.
            QList<SFile*> small{new SFile};
            small[0]->combination_fname = QStringLiteral("C");
            EXPECT_TRUE(dao.InsertSmallFile(&small));
            qDeleteAll(small);
            small.clear();
            EXPECT_TRUE(dao.SearchSmallFile(&small));
            EXPECT_EQ(small.size(), 1);
            qDeleteAll(small);

            QList<DispatchTask*> out;
            ASSERT_TRUE(dao.SearchDispatchTask(0, false, &out));
            QStringList ids;
            for (DispatchTask* task : out) {
                ids.append(task->task_id);
                if (task->task_id == QStringLiteral("new")) {
                    EXPECT_EQ(task->files.size(), 2);
                }
                destroy_task(task);
            }
            // Sorted because the order of unfinished tasks is not what is tested here; "kept" must
            // be there only if the file held it before.
            ids.sort();
            EXPECT_EQ(ids, start == ZeroLength ? QStringList{"new"} : (QStringList{"kept", "new"}));
        }
        EXPECT_EQ(TableStatements(path), schema);
    }
}

TEST(DaoDownloadLocation, FollowsTheLibraryRecord)
{
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("file_record.db"));
    QStringList cols;
    // Apart from the id the 22 columns have placeholder names, so the DAO can tell them apart only
    // by position.
    for (int i = 0; i < 22; ++i)
        cols << (i == 0 ? QStringLiteral("File_ID text") : QStringLiteral("c%1").arg(i));
    // Builds a row with the flag in column 1, the location in column 8 and the state in column 21;
    // the rest is 0.
    auto row = [](const char* id, int flag, const char* where, int state) {
        QStringList v;
        for (int i = 0; i < 22; ++i) {
            if (i == 0) v << QStringLiteral("'%1'").arg(QLatin1String(id));
            else if (i == 1) v << QString::number(flag);
            else if (i == 8) v << QStringLiteral("'%1'").arg(QLatin1String(where));
            else if (i == 21) v << QString::number(state);
            else v << QStringLiteral("0");
        }
        return QStringLiteral("insert into file_download values(%1)").arg(v.join(QLatin1Char(',')));
    };
    RunSql(records, {QStringLiteral("create table file_download(%1)").arg(cols.join(QLatin1Char(','))),
                     row("part", 0, "/dl/", 1), row("flagged", 1, "/dl/sub/name.bin", 2),
                     row("plain", 0, "/dl/file.bin", 2)});
    HalvoDao dao(dir.filePath(QStringLiteral("task.db")), records);
    struct Case {
        const char* id;
        QString expected;
    } cases[] = {
        {"part", QStringLiteral("/dl/part.halvo")},
        {"flagged", QStringLiteral("/dl/sub/")},
        {"plain", QStringLiteral("/dl/file.bin")},
        {"missing", QStringLiteral("unchanged")},
    };
    // "part", in state 1, gives its folder plus id and ending: "/dl/" becomes "/dl/part.halvo".
    // "flagged" is cut after its last slash, to "/dl/sub/", and "plain" comes back as stored. An
    // id without a row leaves the argument untouched, which the starting value "unchanged" makes
    // visible.
    for (const Case& c : cases) {
        QString path = QStringLiteral("unchanged");
        dao.SearchDispatchFile(QString::fromLatin1(c.id), path);
        EXPECT_EQ(path, c.expected) << c.id;
    }
    // The folder "none" does not exist, so the records file cannot be opened; the search must then
    // leave the path empty.
    HalvoDao noRecords(dir.filePath(QStringLiteral("task2.db")), dir.filePath(QStringLiteral("none/x.db")));
    QString path;
    noRecords.SearchDispatchFile(QStringLiteral("part"), path);
    EXPECT_TRUE(path.isEmpty());
}
