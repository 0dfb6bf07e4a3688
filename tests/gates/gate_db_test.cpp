/*
 * Runs GoogleTest cases against a shared SQLite connection pool and the two data access classes
 * that borrow from it, using real database files in a temporary folder. A test usually writes
 * through one route and checks through another: rows seeded over a private connection are read by
 * the store, or rows written by the store are read back raw. The pool is static state that
 * outlives a single test, so it is released after each one. Stores hold a pool connection for as
 * long as they exist, which is why several tests confine them to inner scopes before looking at
 * the file or releasing the pool.
 */
#include "ConnectionPool.h"
#include "TGFileDao.h"
#include "TGRecordDao.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "GateTestSupport.h"

namespace {

// Each test gets its own fixture object, hence its own folder. Stores local to a test body are
// destroyed before TearDown runs, and the folder goes last, after the pool has been released.
class GateDb : public ::testing::Test {
protected:
    // Connection names are numbered by the pool. Without this reset, a test that expects
    // "Connection-1" would depend on which tests ran before it.
    void TearDown() override { ConnectionPool::release(); }
    QString File(const QString& name) const { return tmp.path() + "/" + name; }

    // A connection of the test's own, outside the pool.
    struct Raw {
        // The local handle ends with the constructor and later calls look the connection up by
        // name. No handle is therefore stored that would still be in use when the destructor
        // removes the connection.
        explicit Raw(const QString& file)
        {
            // Qt replaces an existing connection when a name is added again, so every instance
            // takes a fresh number. The plain int is enough because Raw is built only on the main
            // test thread.
            name = QStringLiteral("raw-%1").arg(++counter);
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(file);
            db.open();
        }
        ~Raw() { QSqlDatabase::removeDatabase(name); }
        bool Exec(const QString& sql)
        {
            QSqlQuery q(QSqlDatabase::database(name));
            return q.exec(sql);
        }
        // Collects the first column of every result row. A failed statement yields an empty list,
        // so callers see it as a mismatch with the expected values.
        QVariantList Column(const QString& sql)
        {
            QVariantList out;
            QSqlQuery q(QSqlDatabase::database(name));
            q.exec(sql);
            while (q.next())
                out.append(q.value(0));
            return out;
        }
        QString name;
        static int counter;
    };

    QTemporaryDir tmp;
};
int GateDb::Raw::counter = 0;

// Builds a waiting file whose fileID follows from its id: "1" gives "file-1". Tests rely on this
// to search by file id and to recognise untouched rows.
TGFile MakeFile(const QString& id, const QString& path, quint64 size, const QString& gate = "/g", qint32 type = 1)
{
    TGFile f;
    f.tgfid = id;
    f.tgfpath_Abs = path;
    f.tgftype = type;
    f.tgfsize = size;
    // Too large for 32 bits, so it needs a 64-bit field and column.
    f.lastModifiedTime = 1700000000123LL;
    f.tgfstate = TG_FILE_WAITING;
    f.tgPath = gate;
    f.fileID = "file-" + id;
    f.taskID = "task";
    f.pkgID = "pkg";
    f.projectID = "proj";
    return f;
}

// The store takes a list of pointers, so the values are copied to the heap for the call and freed
// whether or not it succeeds. The store's own result is passed on.
bool Insert(TGFileDao& dao, const QList<TGFile>& files)
{
    QList<TGFile*> list;
    for (const TGFile& f : files)
        list.append(new TGFile(f));
    const bool ok = dao.InsertTGFile(&list);
    DeleteRecords(list);
    return ok;
}

// The pool

TEST_F(GateDb, AnEighthBorrowerWaitsAboutASecondThenWorksOnNothing)
{
    // Seven live stores use up the pool, each on a separate file, and keep their connections until
    // the test ends.
    std::vector<std::unique_ptr<TGRecordDao>> open;
    for (int i = 0; i < 7; ++i)
        open.emplace_back(new TGRecordDao(File(QStringLiteral("r%1.db").arg(i))));
    MessageCapture log;
    QElapsedTimer timer;
    timer.start();
    TGRecordDao eighth(File("eighth.db"));
    const qint64 waited = timer.elapsed();
    // The lower bound proves that the constructor really waited, with some slack for timer
    // precision. The upper bound is loose so that a busy machine does not fail the test.
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 3000);
    EXPECT_TRUE(log.Contains("Cannot create more connections."));
    TGRecord r;
    r.tgID = "x";
    // A store that got no connection still exists and can be called; its operations report false
    // and leave the output list empty.
    EXPECT_FALSE(eighth.InsertTGRecord(&r));
    QList<TGRecord*> rows;
    EXPECT_FALSE(eighth.SearchTGRecord(&rows));
    EXPECT_TRUE(rows.isEmpty());
    EXPECT_FALSE(eighth.EnableTGRecord("/g"));
    EXPECT_TRUE(log.Contains("gate database: no open connection"));
    // The seven still work.
    EXPECT_TRUE(open.front()->InsertTGRecord(&r));
}

TEST_F(GateDb, AReturnedNameIsLentAgainAtOnce)
{
    std::vector<std::unique_ptr<TGRecordDao>> open;
    for (int i = 0; i < 7; ++i)
        open.emplace_back(new TGRecordDao(File(QStringLiteral("r%1.db").arg(i))));
    // Destroying a store gives its connection back. This happens on another thread because the
    // main thread is by then blocked in the constructor of the eighth store.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        open.pop_back();
    });
    QElapsedTimer timer;
    timer.start();
    TGRecordDao eighth(File("eighth.db"));
    const qint64 waited = timer.elapsed();
    // The giver uses the vector by reference, so it must finish before the vector is touched again
    // or destroyed.
    giver.join();
    // 900 ms is the least that a timed-out borrower waits in the test above. Staying below it
    // shows that the return at about 300 ms ended the wait.
    EXPECT_LT(waited, 900);
    TGRecord r;
    r.tgID = "x";
    EXPECT_TRUE(eighth.InsertTGRecord(&r));
}

TEST_F(GateDb, NoNameIsLentTwice)
{
    QSqlDatabase c1 = ConnectionPool::openConnection(File("a.db"));
    QSqlDatabase c2 = ConnectionPool::openConnection(File("b.db"));
    QSqlDatabase c3 = ConnectionPool::openConnection(File("c.db"));
    EXPECT_EQ(c1.connectionName(), "Connection-1");
    EXPECT_EQ(c2.connectionName(), "Connection-2");
    EXPECT_EQ(c3.connectionName(), "Connection-3");
    // The exchange moves the handle into the call and leaves an invalid one behind, so the test
    // keeps no reference to a connection whose name may be lent again.
    ConnectionPool::closeConnection(std::exchange(c2, QSqlDatabase()));
    // The idle name 2 goes to a file that cannot be opened: 1 and 3 stay
    // lent, so the next new name must be neither.
    MessageCapture log;
    // SQLite can create a missing file but not its missing parent folders, so this open fails.
    QSqlDatabase failed = ConnectionPool::openConnection(File("missing/folder/x.db"));
    EXPECT_FALSE(failed.isOpen());
    EXPECT_TRUE(log.Contains("Open datatabase error:"));
    // Drops the last handle to the failed connection before its name can be used again.
    failed = QSqlDatabase();
    QSqlDatabase next = ConnectionPool::openConnection(File("d.db"));
    EXPECT_TRUE(next.isOpen());
    EXPECT_NE(next.connectionName(), c1.connectionName());
    EXPECT_NE(next.connectionName(), c3.connectionName());
    // Getting name 2 once more shows that the failed open did not use the name up.
    EXPECT_EQ(next.connectionName(), "Connection-2");
    // Giving back what is not lent changes nothing.
    ConnectionPool::closeConnection(QSqlDatabase());
    for (QSqlDatabase* c : {&c1, &c3, &next}) {
        c->close();
        ConnectionPool::closeConnection(std::exchange(*c, QSqlDatabase()));
    }
}

TEST_F(GateDb, ReleaseStartsAgainAtConnectionOne)
{
    {
        // Two stores at once make the pool hand out two names. Both are back when the scope ends,
        // so the release finds nothing lent.
        TGRecordDao a(File("a.db"));
        TGRecordDao b(File("b.db"));
    }
    ConnectionPool::release();
    QSqlDatabase c = ConnectionPool::openConnection(File("c.db"));
    EXPECT_EQ(c.connectionName(), "Connection-1");
    c.close();
    ConnectionPool::closeConnection(std::exchange(c, QSqlDatabase()));
}

TEST_F(GateDb, ConcurrentBorrowersNeverShareAName)
{
    std::mutex m;
    QSet<QString> held;
    std::atomic<int> shared{0}, failed{0};
    std::vector<std::thread> threads;
    // As many borrowers as names: each always gets one, and none may get a
    // name that another one holds.
    for (int t = 0; t < 7; ++t) {
        // The thread number is captured by value because the loop changes it. Everything else is
        // captured by reference and must live until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // One file per thread keeps SQLite's file locks out of the picture, leaving the
                // pool as the only thing shared.
                QSqlDatabase db = ConnectionPool::openConnection(File(QStringLiteral("t%1.db").arg(t)));
                const QString name = db.connectionName();
                if (!db.isOpen()) {
                    ++failed;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(m);
                    if (held.contains(name))
                        ++shared;
                    held.insert(name);
                }
                // Offers the processor to other threads while the name is held, making an overlap
                // more likely to show.
                std::this_thread::yield();
                {
                    // The name leaves the set before the connection goes back. In the other order,
                    // the next borrower could get the name and find it still listed, which would
                    // count as sharing.
                    std::lock_guard<std::mutex> lock(m);
                    held.remove(name);
                }
                db.close();
                ConnectionPool::closeConnection(std::exchange(db, QSqlDatabase()));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

// Tables

TEST_F(GateDb, TablesAreMadeWithTheirExactStatements)
{
    {
        // Constructing a store creates its table. The scope ends both stores before the files are
        // inspected.
        TGRecordDao records(File("tg_record.db"));
        TGFileDao files(File("tgfile.db"));
    }
    Raw r(File("tg_record.db"));
    // SQLite keeps the text of the create statement in sqlite_master, so this comparison covers
    // column order and even the spacing. Column order matters because the stores read rows by
    // position.
    EXPECT_EQ(r.Column("select sql from sqlite_master where name='tg_record'").value(0).toString(),
              "CREATE TABLE tg_record(tgID             text      primary key not null unique,"
              "tgPath           text,ownerID          text,buildTime        bigint,enable           integer,"
              "delete_tag       integer)");
    Raw f(File("tgfile.db"));
    EXPECT_EQ(f.Column("select sql from sqlite_master where name='tg_file'").value(0).toString(),
              "CREATE TABLE tg_file(tgfid             text      primary key not null unique,"
              "tgfpath_Abs       text,tgftype           integer,tgfsize           bigint,lastModifiedTime  bigint,"
              "tgfstate          integer,tgPath            text,fileID            text,taskID            text,"
              "pkgID             text,projectID         text)");
}

TEST_F(GateDb, AFileLeftWithoutItsTableGetsIt)
{
    WriteFile(File("tgfile.db"));  // an empty file, as a crash can leave it
    {
        // The second case is a valid database that holds some other table, so neither an existing
        // file nor a non-empty one proves that the needed table is there.
        Raw other(File("tg_record.db"));
        other.Exec("create table unrelated(x integer)");
    }
    TGFileDao files(File("tgfile.db"));
    EXPECT_TRUE(Insert(files, {MakeFile("a", "/g/a", 1)}));
    TGRecordDao records(File("tg_record.db"));
    TGRecord r;
    r.tgID = "1";
    EXPECT_TRUE(records.InsertTGRecord(&r));
}

TEST_F(GateDb, RecordsAreReadByPositionNewestFirst)
{
    {
        Raw r(File("tg_record.db"));
        ASSERT_TRUE(r.Exec(QString::fromLatin1(TGRecordDao::kCreateTable)));
        ASSERT_TRUE(r.Exec("insert into tg_record values('id-old','/old','u1',100,1,0)"));
        ASSERT_TRUE(r.Exec("insert into tg_record values('id-new','/new','u1',300,0,0)"));
        // The newest row of all, but marked as deleted: it must be missing from the result rather
        // than come first.
        ASSERT_TRUE(r.Exec("insert into tg_record values('id-gone','/gone','u1',500,1,1)"));
        ASSERT_TRUE(r.Exec("insert into tg_record values('id-mid','/mid','u2',200,1,0)"));
    }
    TGRecordDao dao(File("tg_record.db"));
    QList<TGRecord*> rows{new TGRecord()};  // earlier entries stay
    ASSERT_TRUE(dao.SearchTGRecord(&rows));
    // One entry from before the call plus three live rows. The loop below reads from index 1 to
    // skip the earlier entry.
    ASSERT_EQ(rows.size(), 4);
    const struct {
        const char* id;
        const char* path;
        const char* owner;
        qint64 buildTime;
        int enable;
    } expected[] = {{"id-new", "/new", "u1", 300, 0}, {"id-mid", "/mid", "u2", 200, 1}, {"id-old", "/old", "u1", 100, 1}};
    for (int i = 0; i < 3; ++i) {
        const TGRecord* r = rows[i + 1];
        EXPECT_EQ(r->tgID, expected[i].id);
        EXPECT_EQ(r->tgPath, expected[i].path);
        EXPECT_EQ(r->ownerID, expected[i].owner);
        EXPECT_EQ(r->buildTime, expected[i].buildTime);
        EXPECT_EQ(r->enable, expected[i].enable);
        EXPECT_EQ(r->delete_tag, 0);
    }
    DeleteRecords(rows);
}

TEST_F(GateDb, RecordWritesKeepDeletedRows)
{
    TGRecordDao dao(File("tg_record.db"));
    TGRecord r;
    r.tgID = "1";
    r.tgPath = "/g";
    r.ownerID = "u1";
    r.buildTime = 5;
    r.enable = 1;
    r.delete_tag = 1;  // an insert stores a live row whatever this says
    ASSERT_TRUE(dao.InsertTGRecord(&r));
    EXPECT_FALSE(dao.InsertTGRecord(&r)) << "the id is the primary key";
    EXPECT_TRUE(dao.DisableTGRecord("/g"));
    // An update that matches no row still counts as success.
    EXPECT_TRUE(dao.EnableTGRecord("/nothing"));
    EXPECT_TRUE(dao.DeleteTGRecord("/g"));
    EXPECT_TRUE(dao.DeleteTGRecord("/g"));
    EXPECT_TRUE(dao.EnableTGRecord("/g"));  // matches no live row
    QList<TGRecord*> rows;
    EXPECT_FALSE(dao.SearchTGRecord(&rows));
    EXPECT_TRUE(rows.isEmpty());
    Raw raw(File("tg_record.db"));
    // The row goes from "1,0" on insert to "0,0" when disabled and "0,1" when deleted. Had the
    // last enable reached deleted rows, this would read "1,1".
    EXPECT_EQ(raw.Column("select enable || ',' || delete_tag from tg_record"), QVariantList{"0,1"});
}

TEST_F(GateDb, FilesAreReadByPosition)
{
    {
        Raw r(File("tgfile.db"));
        ASSERT_TRUE(r.Exec(QString::fromLatin1(TGFileDao::kCreateTable)));
        // The size exceeds the 32-bit limit of 4294967295; cut to 32 bits it would come back as
        // 1705032704.
        ASSERT_TRUE(r.Exec("insert into tg_file values('f1','/g/big.bin',1,6000000000,1700000000123,2,'/g','fid','tid',"
                           "'pid','prj')"));
        ASSERT_TRUE(r.Exec("insert into tg_file values('f2','/g/empty',0,0,0,3,'/g','fid','t2','p2','prj')"));
    }
    TGFileDao dao(File("tgfile.db"));
    QList<TGFile*> rows;
    ASSERT_TRUE(dao.SearchTGFile(&rows));
    ASSERT_EQ(rows.size(), 2);
    const TGFile* f = rows[0];
    EXPECT_EQ(f->tgfid, "f1");
    EXPECT_EQ(f->tgfpath_Abs, "/g/big.bin");
    EXPECT_EQ(f->tgftype, 1);
    EXPECT_EQ(f->tgfsize, 6000000000ULL);
    EXPECT_EQ(f->lastModifiedTime, 1700000000123LL);
    EXPECT_EQ(f->tgfstate, 2);
    EXPECT_EQ(f->tgPath, "/g");
    EXPECT_EQ(f->fileID, "fid");
    EXPECT_EQ(f->taskID, "tid");
    EXPECT_EQ(f->pkgID, "pid");
    EXPECT_EQ(f->projectID, "prj");
    DeleteRecords(rows);

    // Two rows share the file id: only the first comes back.
    ASSERT_TRUE(dao.SearchTGFile(QStringLiteral("fid"), &rows));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]->tgfid, "f1");
    DeleteRecords(rows);
    EXPECT_FALSE(dao.SearchTGFile(QStringLiteral("none"), &rows));
    EXPECT_TRUE(rows.isEmpty());
}

TEST_F(GateDb, LiveEntriesMatchByPathTypeSizeAndGate)
{
    TGFileDao dao(File("tgfile.db"));
    // The defaults describe a plain file in gate "/g", so a case spells out only what differs. The
    // caller owns the returned object.
    auto live = [](const QString& path, quint64 size, qint64 mtime = 1, qint32 type = 1, const QString& gate = "/g") {
        auto* f = new DispatchLiveFile();
        f->path = path;
        f->size = size;
        f->lastModifiedTime = mtime;
        f->type = type;
        f->tgPath = gate;
        return f;
    };
    {
        QList<DispatchLiveFile*> entries{live("/g/a", 10)};
        QList<TGFile*> out;
        // False here means that the table has no rows. Once it has some, a search that matches
        // none returns true with an empty list, as the cases below expect.
        EXPECT_FALSE(dao.SearchTGFile(entries, &out)) << "empty table";
        EXPECT_TRUE(out.isEmpty());
        DeleteRecords(entries);
    }
    ASSERT_TRUE(Insert(dao, {MakeFile("1", "/g/a", 10), MakeFile("2", "/g/b", 20), MakeFile("3", "/g/dir", 0, "/g", 0)}));
    // Each case changes one property of an entry that would match row "1". In the table order case
    // the entries come as b, a, a again and dir, yet the result is 1, 2, 3: rows set the order,
    // and two entries for one row do not repeat it.
    const struct {
        const char* name;
        QList<DispatchLiveFile*> entries;
        QStringList matched;
    } cases[] = {
        {"same path, type, size, gate", {live("/g/a", 10)}, {"1"}},
        {"size differs", {live("/g/a", 11)}, {}},
        {"only the modification time differs", {live("/g/a", 10, 999)}, {"1"}},
        {"type differs", {live("/g/a", 10, 1, 0)}, {}},
        {"gate differs", {live("/g/a", 10, 1, 1, "/h")}, {}},
        {"path case differs", {live("/g/A", 10)}, {}},
        {"no match", {live("/g/zzz", 1)}, {}},
        {"table order, each row once", {live("/g/b", 20), live("/g/a", 10), live("/g/a", 10, 5), live("/g/dir", 0, 0, 0)},
         {"1", "2", "3"}},
        {"no entries", {}, {}},
    };
    for (const auto& c : cases) {
        QList<TGFile*> out;
        EXPECT_TRUE(dao.SearchTGFile(c.entries, &out)) << c.name;
        QStringList ids;
        for (const TGFile* f : out)
            ids.append(f->tgfid);
        EXPECT_EQ(ids, c.matched) << c.name;
        DeleteRecords(out);
        // The case list is const, so a copy is passed on. It holds the same pointers, so the
        // entries themselves are freed.
        QList<DispatchLiveFile*> entries = c.entries;
        DeleteRecords(entries);
    }
}

TEST_F(GateDb, ListWritesWithOneBadRecord)
{
    TGFileDao dao(File("tgfile.db"));
    ASSERT_TRUE(Insert(dao, {MakeFile("1", "/g/a", 1)}));
    MessageCapture log;
    // A duplicate id is refused; the records beside it are written.
    EXPECT_FALSE(Insert(dao, {MakeFile("2", "/g/b", 2), MakeFile("1", "/g/dup", 9), MakeFile("3", "/g/c", 3)}));
    EXPECT_TRUE(log.Contains("gate database: record 1 failed"));
    // The null comes last: record 4 is still written, although the call as a whole reports false.
    QList<TGFile*> null{new TGFile(MakeFile("4", "/g/d", 4)), nullptr};
    EXPECT_FALSE(dao.InsertTGFile(&null));
    delete null[0];

    QList<TGFile*> all;
    ASSERT_TRUE(dao.SearchTGFile(&all));
    QStringList paths;
    for (const TGFile* f : all)
        paths.append(f->tgfid + "=" + f->tgfpath_Abs);
    // Row 1 keeps "/g/a", so the refused duplicate did not overwrite it with "/g/dup".
    EXPECT_EQ(paths, (QStringList{"1=/g/a", "2=/g/b", "3=/g/c", "4=/g/d"}));

    // Updates: the bad (null) record is skipped, the others land; a record
    // without a row changes nothing and is no error.
    all[0]->tgfstate = TG_FILE_SUCCESS;
    all[1]->tgfstate = TG_FILE_STOP;
    QList<TGFile*> updates{all[0], nullptr, all[1]};
    EXPECT_FALSE(dao.UpdateTGFile(&updates));
    // Lives on the stack, so its list is never passed to DeleteRecords.
    TGFile ghost = MakeFile("none", "/g/none", 1);
    QList<TGFile*> ghosts{&ghost};
    EXPECT_TRUE(dao.UpdateTGFile(&ghosts));
    all[2]->tgfstate = TG_FILE_SENDING;
    all[2]->fileID = "new-id";
    EXPECT_TRUE(dao.UpdateTGFile(all[2]));
    EXPECT_TRUE(dao.DeleteTGFile("4"));
    // Deleting an id that is already gone is a success too.
    EXPECT_TRUE(dao.DeleteTGFile("4"));
    DeleteRecords(all);

    ASSERT_TRUE(dao.SearchTGFile(&all));
    QStringList states;
    for (const TGFile* f : all)
        states.append(f->tgfid + ":" + QString::number(f->tgfstate) + ":" + f->fileID);
    // Rows 1 and 2 took their new states despite the null between them, row 3 changed both state
    // and file id, and row 4 is gone.
    EXPECT_EQ(states, (QStringList{"1:2:file-1", "2:3:file-2", "3:1:new-id"}));
    DeleteRecords(all);
}

// All threads share a single store, and with it whatever connection handling it does inside.
TEST_F(GateDb, OneStoreServesManyThreads)
{
    TGFileDao dao(File("tgfile.db"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Thread and round together make the id unique, as in "2-17", so no insert can
                // fail on the primary key and each file id belongs to one row.
                const QString id = QStringLiteral("%1-%2").arg(t).arg(i);
                if (!Insert(dao, {MakeFile(id, "/g/" + id, quint64(i))}))
                    ++failures;
                QList<TGFile*> rows;
                if (!dao.SearchTGFile("file-" + id, &rows) || rows.size() != 1)
                    ++failures;
                DeleteRecords(rows);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    QList<TGFile*> all;
    dao.SearchTGFile(&all);
    // Four threads with 25 inserts each; a lower count would mean a lost write.
    EXPECT_EQ(all.size(), 100);
    DeleteRecords(all);
}

} // namespace
