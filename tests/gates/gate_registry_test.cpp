/*
 * Drives the gate registry of DataManager through its public calls and checks both the answers and
 * what reaches disk. One fixture works in a temporary folder with gates appended directly. A
 * second one adds a user's record list in SQLite and settings files in the gate folders, which
 * LoadUsrTGData turns into registered gates. Expectations are read back through the registry,
 * through the stores, through a separate database connection or from captured log messages. The
 * record list's path depends on the user id alone, so the second fixture has to remove that file
 * after a test.
 */
#include "DataManager.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>

#include "ConnectionPool.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "TGBaseFile.h"
#include "TGFileDao.h"
#include "TGRecordDao.h"
#include "GateTestSupport.h"

namespace {

// A gate's settings; its .tg folder is made so that its file table opens.
TGBase Base(const QString& path, const QString& owner = "u1")
{
    QDir().mkpath(GateConfigDir(path));
    TGBase b;
    b.tgPath = path;
    b.tgName = QFileInfo(path).fileName();
    b.ownerID = owner;
    b.pkgSize = 1 << 20;
    b.receiverIDs = QStringList{"r1"};
    b.fileSortType = 1;
    b.depth = 2;
    b.isShowHiddenFile = 1;
    b.uploadedOption = 1;
    return b;
}

// Reads the registry in its own order, stopped gates included, and keeps just the folder name of a
// gate. "g/in" would come out as "in", so tests that compare with it need distinct last path
// parts.
QStringList Paths(DataManager& dm)
{
    QList<RealTimeGate> gates;
    dm.GetDispatchGateInfo(gates);
    QStringList out;
    for (const RealTimeGate& g : gates)
        out.append(QFileInfo(g.tgPath).fileName());
    return out;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override { root = tmp.path(); }
    QString Gate(const QString& name) const { return root + "/" + name; }

    QTemporaryDir tmp;
    QString root;
};

// Reordering

TEST_F(Registry, Reorder)
{
    // One call and its expected outcome; order is the list after the call. index counts for
    // "index" steps alone and is 0 elsewhere.
    struct Step {
        const char* op;
        const char* gate;
        int index;
        bool answer;
        QStringList order;
    };
    // The steps share one registry, so a step starts from the order the previous one left, and
    // inserting or moving a row changes the expectations after it. The two ends differ: moving the
    // first gate up answers false, while moving the last one down answers true and changes
    // nothing. An index is the gate's final position: from c, a, b, index 2 for c gives a, b, c.
    // Index 3 equals the count and is refused, as are -1 and unknown gates.
    const Step steps[] = {
        {"up", "a", 0, false, {"a", "b", "c"}},    {"down", "c", 0, true, {"a", "b", "c"}},
        {"begin", "a", 0, true, {"a", "b", "c"}},  {"end", "c", 0, true, {"a", "b", "c"}},
        {"up", "c", 0, true, {"a", "c", "b"}},     {"down", "a", 0, true, {"c", "a", "b"}},
        {"begin", "b", 0, true, {"b", "c", "a"}},  {"end", "b", 0, true, {"c", "a", "b"}},
        {"index", "c", 3, false, {"c", "a", "b"}}, {"index", "c", -1, false, {"c", "a", "b"}},
        {"index", "c", 2, true, {"a", "b", "c"}},  {"index", "c", 1, true, {"a", "c", "b"}},
        {"index", "x", 0, false, {"a", "c", "b"}}, {"up", "x", 0, false, {"a", "c", "b"}},
        {"down", "x", 0, false, {"a", "c", "b"}},  {"begin", "x", 0, false, {"a", "c", "b"}},
        {"end", "x", 0, false, {"a", "c", "b"}},
    };
    DataManager dm(nullptr);
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(dm.AppendDispatchGate(Base(Gate(name)), 1, 1));
    for (const Step& s : steps) {
        const QString path = Gate(s.gate);
        const QString op = s.op;
        bool answer = false;
        if (op == "up")
            answer = dm.MoveDispatchGate2Up(path);
        else if (op == "down")
            answer = dm.MoveDispatchGate2Down(path);
        else if (op == "begin")
            answer = dm.MoveDispatchGate2Begin(path);
        else if (op == "end")
            answer = dm.MoveDispatchGate2End(path);
        else
            answer = dm.SetDispatchGateIndex(path, s.index);
        EXPECT_EQ(answer, s.answer) << s.op << " " << s.gate << " " << s.index;
        EXPECT_EQ(Paths(dm), s.order) << s.op << " " << s.gate << " " << s.index;
    }
}

// Lookups

TEST_F(Registry, Lookups)
{
    DataManager dm(nullptr);
    // The outer gate comes first in the list: the inner one still wins.
    TGBase outer = Base(Gate("g"));
    // The gates get different sort types, so the value a lookup returns tells which gate answered
    // it.
    outer.fileSortType = 0;
    outer.depth = 0;
    outer.isShowHiddenFile = 0;
    TGBase inner = Base(Gate("g/in"));
    inner.fileSortType = 128;
    inner.depth = 5;
    TGBase stopped = Base(Gate("s"));
    stopped.fileSortType = 2;
    // The second argument is the uploaded option and the third the enabled state. The argument
    // wins over the field: Base sets uploadedOption to 1, yet this gate reports 0 and the inner
    // one 2 further down.
    ASSERT_TRUE(dm.AppendDispatchGate(outer, 0, 1));
    ASSERT_TRUE(dm.AppendDispatchGate(inner, 2, 1));
    ASSERT_TRUE(dm.AppendDispatchGate(stopped, 1, 0));
    ASSERT_TRUE(dm.AppendDispatchGate(Base(Gate("g2")), 1, 1));
    // A path can be registered once. The refused call carries sort type 1, and the cases below
    // still expect 0 for this gate, so it must not overwrite the first entry either.
    ASSERT_FALSE(dm.AppendDispatchGate(Base(Gate("g")), 1, 1));

    // Matching goes by whole path components, and the deepest gate wins. "g/inner.txt" begins with
    // the text "g/in" but belongs to "g", and "g2/x" does not fall to "g". A gate's own folder
    // counts as inside it, a folder above the gates does not, and a stopped gate is still found.
    const struct {
        QString path;
        QString gate;
        int sortType;
    } cases[] = {
        {Gate("g"), Gate("g"), 0},
        {Gate("g/x.txt"), Gate("g"), 0},
        {Gate("g/in"), Gate("g/in"), 128},
        {Gate("g/in/deep/y.txt"), Gate("g/in"), 128},
        {Gate("g/inner.txt"), Gate("g"), 0},
        {Gate("g2/x"), Gate("g2"), 1},
        {Gate("g3/x"), QString(), -1},
        {Gate("s/z"), Gate("s"), 2},
        {root, QString(), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dm.FindTGPath(c.path), c.gate) << c.path.toStdString();
        // Reset for every case: a miss must leave sortType at -1, which is what the cases without
        // a gate expect.
        int sortType = -1, depth = -1;
        bool hidden = false;
        EXPECT_EQ(dm.FindTGOptionFromFile(c.path, &sortType, &depth, &hidden), !c.gate.isEmpty());
        EXPECT_EQ(sortType, c.sortType) << c.path.toStdString();
    }
    int sortType = -1, depth = -1;
    // Starts as true because the gate's value is false; a call that did not write it would be
    // noticed.
    bool hidden = true;
    EXPECT_TRUE(dm.FindTGOption(Gate("g"), &sortType, &depth, &hidden));
    EXPECT_EQ(sortType, 0);
    EXPECT_EQ(depth, 0);
    EXPECT_FALSE(hidden);
    EXPECT_FALSE(dm.FindTGOption(Gate("g/x.txt"), &sortType, &depth, &hidden)) << "exact paths only";

    EXPECT_EQ(dm.GetTGPaths(), (QStringList{Gate("g"), Gate("g/in"), Gate("g2")})) << "the stopped gate is left out";
    EXPECT_EQ(dm.FindTGUploadedOption(Gate("g")), 0);
    EXPECT_EQ(dm.FindTGUploadedOption(Gate("g/in")), 2);
    // An unknown gate answers 0, the same as a gate whose option is 0, so this answer cannot tell
    // whether a gate exists.
    EXPECT_EQ(dm.FindTGUploadedOption(Gate("nothing")), 0);

    RealTimeGate g;
    g.tgName = "untouched";
    EXPECT_FALSE(dm.GetDispatchGateInfo(Gate("nothing"), g));
    EXPECT_EQ(g.tgName, "untouched");
    ASSERT_TRUE(dm.GetDispatchGateInfo(Gate("s"), g));
    EXPECT_EQ(g.enable, 0);
    EXPECT_EQ(g.uploadedOption, 1);
    EXPECT_EQ(g.fileSortType, 2);
    EXPECT_EQ(g.receiverIDs, QStringList{"r1"});
}

TEST_F(Registry, UpdateNeedsTheSameOwnerAndKeepsTheState)
{
    DataManager dm(nullptr);
    ASSERT_TRUE(dm.AppendDispatchGate(Base(Gate("g")), 1, 1));
    TGBase other = Base(Gate("g"), "u2");
    other.tgName = "changed";
    // Path and owner must both match: here the path is known but the owner is "u2", and on the
    // next line the owner fits but the path is unknown.
    EXPECT_FALSE(dm.UpdateDispatchGate(other));
    EXPECT_FALSE(dm.UpdateDispatchGate(Base(Gate("none"))));
    TGBase mine = Base(Gate("g"));
    mine.tgName = "renamed";
    mine.uploadedOption = 2;
    mine.receiverIDs = QStringList{"a", "b"};
    EXPECT_TRUE(dm.UpdateDispatchGate(mine));
    RealTimeGate g;
    ASSERT_TRUE(dm.GetDispatchGateInfo(Gate("g"), g));
    EXPECT_EQ(g.tgName, "renamed");
    EXPECT_EQ(g.uploadedOption, 2);
    EXPECT_EQ(g.receiverIDs, (QStringList{"a", "b"}));
    // The enabled state was given to AppendDispatchGate and is not part of the update, so it has
    // to survive it.
    EXPECT_EQ(g.enable, 1);
}

TEST_F(Registry, AnUpdateHoldsWhatTheSettingsFileStores)
{
    // No overlay companion beside the test program: "keep" is stored as
    // "move to Sent", and the registry reports what the file says.
    MakeDir(GateConfigDir(Gate("g")));
    DataManager dm(nullptr);
    ASSERT_TRUE(dm.AppendDispatchGate(Base(Gate("g")), 1, 1));
    TGBase update = Base(Gate("g"));
    update.uploadedOption = 0;
    ASSERT_TRUE(UpdateTGBaseFile(Gate("g"), update));
    ASSERT_TRUE(dm.UpdateDispatchGate(update));
    TGBase stored;
    ASSERT_TRUE(DataManager::GetTGBaseInfo(Gate("g"), "u1", stored));
    // The update asked for 0. Registry and file are compared first, then the stored value is
    // pinned to 2, so that both agreeing on a wrong value would fail too.
    EXPECT_EQ(dm.FindTGUploadedOption(Gate("g")), stored.uploadedOption);
    EXPECT_EQ(stored.uploadedOption, 2);
}

// Loading a user's gates

class Loading : public Registry {
protected:
    void SetUp() override
    {
        Registry::SetUp();
        // SQLite creates a missing database file but not the folders above it.
        QDir().mkpath(QFileInfo(DataManager::RecordStorePath("u1")).absolutePath());
    }
    void TearDown() override
    {
        QFile::remove(DataManager::RecordStorePath("u1"));
    }
    // A gate on disk and in the user's list.
    void AddGate(const QString& path, qint64 buildTime, int enable, const QString& fileOwner = "u1",
                 const QString& recordOwner = "u1")
    {
        TGBase b = Base(path, fileOwner);
        // A failed ASSERT leaves this helper, not the calling test: the record is then not added
        // and the test body runs on.
        ASSERT_EQ(CreateTGBaseFile(path, b), TGBaseCreateResult::Created);
        AddRecord(path, buildTime, enable, recordOwner);
    }
    void AddRecord(const QString& path, qint64 buildTime, int enable, const QString& owner = "u1")
    {
        TGRecordDao store(DataManager::RecordStorePath("u1"));
        TGRecord r;
        // The id comes from the build time, 100 giving "id-100", so records of one test need
        // different build times to get different ids.
        r.tgID = QStringLiteral("id-%1").arg(buildTime);
        r.tgPath = path;
        r.ownerID = owner;
        r.buildTime = buildTime;
        r.enable = enable;
        ASSERT_TRUE(store.InsertTGRecord(&r));
    }
    // Reads the stored state over its own connection, so the answer is what was written and not
    // what the registry remembers. Gives -1 when the query fails or the path has no row.
    int EnableInStore(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(DataManager::RecordStorePath("u1"));
        db.open();
        int enable = -1;
        {
            QSqlQuery q(db);
            q.prepare("select enable from tg_record where tgPath=?");
            q.addBindValue(path);
            if (q.exec() && q.next())
                enable = q.value(0).toInt();
        }
        // Qt wants no query or handle left on a connection when it is removed. The inner block has
        // ended the query, and this drops the last handle.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("check");
        return enable;
    }
};

TEST_F(Loading, SkipsGatesWhoseFolderIsGoneMovedOrOwnedByAnother)
{
    AddGate(Gate("old"), 100, 1);
    // Added after "old" but built later, and stopped: the load must sort by build time and must
    // not skip a gate for being stopped.
    AddGate(Gate("new"), 300, 0);
    AddGate(Gate("gone"), 250, 1);
    ASSERT_TRUE(QDir(Gate("gone")).removeRecursively());
    AddGate(Gate("before-move"), 200, 1);
    ASSERT_TRUE(QDir().rename(Gate("before-move"), Gate("moved")));
    AddRecord(Gate("moved"), 150, 1);  // the list names the new place; the file the old
    // The settings file says "U1" and the record "u1": owners that differ in case alone count as
    // different.
    AddGate(Gate("case"), 120, 1, "U1", "u1");
    AddRecord(Gate("old"), 50, 1);  // a second live row of one folder

    {
        TGFileDao files(GateFileDbPath(Gate("old")));
        TGFile f;
        f.tgfid = "f1";
        f.tgfpath_Abs = Gate("old") + "/a.txt";
        f.tgPath = Gate("old");
        QList<TGFile*> l{&f};
        ASSERT_TRUE(files.InsertTGFile(&l));
    }
    ConnectionPool::release();

    DataManager dm(nullptr);
    QList<TGRecord*> records;
    QList<TGFile*> files;
    dm.LoadUsrTGData("u1", records, files);
    // Seven records were added: old twice, new, gone, before-move, moved and case. Two gates come
    // out of them.
    EXPECT_EQ(records.size(), 7) << "skipped gates stay in the list";
    EXPECT_EQ(Paths(dm), (QStringList{"new", "old"})) << "newest first";
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0]->tgfid, "f1");
    RealTimeGate g;
    ASSERT_TRUE(dm.GetDispatchGateInfo(Gate("new"), g));
    // Enabled comes from the record, depth from the settings file; a loaded gate joins the two.
    EXPECT_EQ(g.enable, 0);
    EXPECT_EQ(g.depth, 2);
    EXPECT_TRUE(QFileInfo::exists(GateFileDbPath(Gate("new")))) << "a loaded gate gets its file table";
    EXPECT_FALSE(QFileInfo::exists(Gate("gone"))) << "loading never makes a folder again";
    // The lists filled by LoadUsrTGData belong to the caller, who frees the entries.
    DeleteRecords(records);
    DeleteRecords(files);
}

TEST_F(Loading, StartAndStopWriteTheListAndLogAFailedWrite)
{
    AddGate(Gate("g"), 100, 1);
    {
        DataManager dm(nullptr);
        QList<TGRecord*> records;
        QList<TGFile*> files;
        dm.LoadUsrTGData("u1", records, files);
        // Freed before the calls below, so starting and stopping must not rely on these record
        // objects.
        DeleteRecords(records);
        // Start and stop answer whether the state changed: repeating one gives false, as does an
        // unknown gate.
        EXPECT_FALSE(dm.StartDispatchGate(Gate("g"))) << "already started";
        EXPECT_TRUE(dm.StopDispatchGate(Gate("g")));
        EXPECT_EQ(EnableInStore(Gate("g")), 0);
        EXPECT_FALSE(dm.StopDispatchGate(Gate("g")));
        EXPECT_TRUE(dm.StartDispatchGate(Gate("g")));
        EXPECT_EQ(EnableInStore(Gate("g")), 1);
        EXPECT_FALSE(dm.StartDispatchGate(Gate("none")));

        // The list loses its table behind the registry's back.
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "drop");
            db.setDatabaseName(DataManager::RecordStorePath("u1"));
            db.open();
            // The temporary query ends with this statement, before the handle is cleared and the
            // connection removed.
            QSqlQuery(db).exec("drop table tg_record");
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase("drop");
        }
        MessageCapture log;
        EXPECT_TRUE(dm.StopDispatchGate(Gate("g"))) << "the registry changes as asked";
        EXPECT_TRUE(log.Contains("was not stored"));
        EXPECT_TRUE(ReadFile(GateLogFilePath(Gate("g"), QDate::currentDate())).contains("could not be stored"));
        // Stopped gates are left out of this list, so an empty one shows that the gate stopped in
        // memory although the write failed.
        EXPECT_EQ(dm.GetTGPaths(), QStringList());
    }
    // The registry gave its connections back and released the pool.
    QSqlDatabase c = ConnectionPool::openConnection(root + "/after.db");
    // The manager's block has ended by now. Numbering that begins at 1 again shows the pool was
    // released; connections still held would have pushed the number up.
    EXPECT_EQ(c.connectionName(), "Connection-1");
    c.close();
    // The exchange passes the handle on and leaves c empty, so this function keeps no copy of the
    // connection being closed.
    ConnectionPool::closeConnection(std::exchange(c, QSqlDatabase()));
    ConnectionPool::release();
}

TEST_F(Registry, AppendingAnExistingGateMakesNoSecondStore)
{
    DataManager dm(nullptr);
    ASSERT_TRUE(dm.AppendDispatchGate(Base(Gate("g")), 1, 1));
    // Capturing begins after the first append, whose own store would otherwise log the message
    // that must be absent below.
    MessageCapture log;
    EXPECT_FALSE(dm.AppendDispatchGate(Base(Gate("g")), 1, 1));
    EXPECT_FALSE(log.Contains("TGFileDao::SetDatabase"));
    dm.RemoveDispatchGate(Gate("g"));
    // Removing a gate that is already gone must do no harm.
    dm.RemoveDispatchGate(Gate("g"));
    EXPECT_TRUE(Paths(dm).isEmpty());
    QList<TGFile*> rows;
    EXPECT_FALSE(dm.SearchLocalTGFile(Gate("g"), "x", &rows)) << "the store went with the gate";
    EXPECT_TRUE(dm.AppendDispatchGate(Base(Gate("g")), 1, 1));
    EXPECT_TRUE(log.Contains("TGFileDao::SetDatabase"));
}

TEST_F(Registry, FileTableWrappers)
{
    DataManager dm(nullptr);
    EXPECT_FALSE(dm.InsertTGRecord(nullptr)) << "no list loaded";
    EXPECT_FALSE(dm.DeleteTGRecord(Gate("g")));
    MakeDir(GateConfigDir(Gate("g")));
    ASSERT_TRUE(dm.AppendDispatchGate(Base(Gate("g")), 1, 1));
    TGFile f;
    f.tgfid = "1";
    f.fileID = "server-1";
    f.tgPath = Gate("g");
    QList<TGFile*> rows{&f};
    EXPECT_FALSE(dm.InsertLocalTGFile(Gate("other"), &rows));
    EXPECT_TRUE(dm.InsertLocalTGFile(Gate("g"), &rows));
    // rows holds the address of f, so this change reaches the single and the list form of the
    // update alike.
    f.tgfstate = TG_FILE_SUCCESS;
    EXPECT_TRUE(dm.UpdateLocalTGFile(Gate("g"), &f));
    EXPECT_TRUE(dm.UpdateLocalTGFile(Gate("g"), &rows));
    EXPECT_FALSE(dm.UpdateLocalTGFile(Gate("other"), &f));
    QList<TGFile*> found;
    // The search term is the fileID, while the deletion below names the row by its tgfid, "1".
    ASSERT_TRUE(dm.SearchLocalTGFile(Gate("g"), "server-1", &found));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0]->tgfstate, TG_FILE_SUCCESS);
    DeleteRecords(found);
    dm.DeleteLocalTGFile(Gate("other"), "1");
    dm.DeleteLocalTGFile(Gate("g"), "1");
    // The gate is still registered, so false here means that no row matched, not that the store is
    // gone.
    EXPECT_FALSE(dm.SearchLocalTGFile(Gate("g"), "server-1", &found));
}

} // namespace
