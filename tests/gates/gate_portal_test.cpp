// The gate operations through HalvoPortal, with a real HalvoCore whose
// session signals the tests emit, the in-process overlay companion, a
// scripted packaging core, real gate folders and real SQLite files.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include "AutoSendTestSupport.h"
#include "ConnectionPool.h"
#include "DataManager.h"
#include "FailingFileOps.h"
#include "FakeCompanion.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "GateTestSupport.h"
#include "GateWorkTestOptions.h"
#include "HalvoPortal.h"
#include "TGBaseFile.h"
#include "TGRecordDao.h"
#include "core/halvo_core.h"
#include "platform/overlay_icons.h"

namespace {

// The one user the tests open sessions for; gates with any other owner count as foreign.
const QString kUser = QStringLiteral("u1");

class PortalTest : public ::testing::Test {
protected:
    // The overlay sender is reset and the program folder set before the portal is built, so that
    // it starts without state from an earlier test.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_EQ(fake.listenResult(), 0);
        FileAutoOverlayIcon::ResetSenderForTests();
        // SQLite makes a missing database file but not the folders above it.
        QDir().mkpath(QFileInfo(DataManager::RecordStorePath(kUser)).absolutePath());
        // No overlay companion beside the program unless a test puts one.
        ASSERT_TRUE(m_programDir.isValid());
        vbplatform::setOverlayProgramDirForTests(m_programDir.path().toStdString());
        portal.reset(new HalvoPortal(&hcore, FastGateWorkOptions(core, &ops)));
    }
    // The portal goes first, while the connections it uses still exist; then the pool lets go of
    // them, and only then is the database file removed. Without the removal the next test would
    // load this one's gates.
    void TearDown() override
    {
        core->SetTaskHook(nullptr);  // a failed test may leave one behind
        portal.reset();
        vbplatform::setOverlayProgramDirForTests({});
        ConnectionPool::release();
        QFile::remove(DataManager::RecordStorePath(kUser));
    }

    // The session signal is followed on the gate thread, so the emit alone does not mean that the
    // gates are loaded. Operations called before the wait ends may answer 1.
    void Activate()
    {
        emit hcore.sig_usrActiveApp(kUser);
        ASSERT_TRUE(portal->WorkThread()->WaitSessionWork(10000));
    }
    void Close()
    {
        emit hcore.sig_usrCloseActiveApp(kUser);
        ASSERT_TRUE(portal->WorkThread()->WaitSessionWork(10000));
    }

    QString Path(const QString& name) const { return m_tmp.path() + "/" + name; }
    // Valid settings for a gate at path, named after its last part. The creation time is left
    // alone because the portal sets it.
    TGBase Settings(const QString& path, const QString& owner = kUser) const
    {
        TGBase b;
        b.tgPath = path;
        b.tgName = QFileInfo(path).fileName();
        b.ownerID = owner;
        b.pkgSize = 524288000ULL;
        b.notes = QStringLiteral("automatic upload");
        b.depth = 3;
        return b;
    }
    // Gives back only the result code. With start 0 the gate is made stopped, with any other value
    // started.
    int Create(const QString& path, int start = 0, const QString& owner = kUser)
    {
        RealTimeGate gate;
        return portal->CreateTransGate(Settings(path, owner), start, gate);
    }
    // Last path parts in the order of the portal's list, so tests can compare the order directly.
    // Two gates with the same folder name in different places would look alike here.
    QStringList GatePaths()
    {
        QList<RealTimeGate> gates;
        EXPECT_EQ(portal->GetTransGateList(gates), 0);
        QStringList out;
        for (const RealTimeGate& g : gates)
            out.append(QFileInfo(g.tgPath).fileName());
        return out;
    }
    // A gate folder of another user, made without this client's list.
    QString ForeignGate(const QString& name)
    {
        const QString path = Path(name);
        TGBase b = Settings(path, QStringLiteral("someone-else"));
        EXPECT_EQ(CreateTGBaseFile(path, b), TGBaseCreateResult::Created);
        // A second file beside the settings lets a test see whether the content of the settings
        // folder was touched.
        WriteFile(GateConfigDir(path) + "/tglog/keep.log", "theirs");
        return path;
    }
    // Counts the messages received so far and does not wait. A count of 0 therefore only means
    // something after a pause or after a call that has finished its work; for a message that must
    // come, use WaitFor.
    int Count(const std::string& text) const
    {
        int n = 0;
        for (const std::string& j : fake.NonQuitJson())
            n += j.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // The end of an overlay message as the companion receives it, such as
    // "path":"/tmp/x/g","type":1}. The quote after the path keeps g from matching g2, and the
    // brace keeps type 1 from matching 10. The tests expect type 1 when a gate starts and type 3
    // when it stops or is deleted.
    static std::string Overlay(const QString& path, int type)
    {
        return "\"path\":\"" + path.toStdString() + "\",\"type\":" + std::to_string(type) + "}";
    }
    // Reads the list from the database file and not from the portal, so it shows what was really
    // stored. The caller frees the records with DeleteRecords.
    QList<TGRecord*> Records()
    {
        TGRecordDao store(DataManager::RecordStorePath(kUser));
        QList<TGRecord*> out;
        store.SearchTGRecord(&out);
        return out;
    }

    QTemporaryDir m_tmp;
    QTemporaryDir m_programDir;
    FakeCompanion fake;
    HalvoCore hcore{QStringLiteral("gate-test-key"), 1};
    std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
    FailingFileOps ops;
    // Declared last and so destroyed first: it was given pointers to hcore and ops, which have to
    // outlive it.
    std::unique_ptr<HalvoPortal> portal;
};

// Every operation with its arguments, for the tables.
struct Call {
    const char* name;
    std::function<int(HalvoPortal&, const QString&)> run;
};

// The owner is captured by value because the returned functions run after the argument is gone.
// The race test walks this table and lists the codes it accepts, so an operation added here may
// need its codes added there.
std::vector<Call> AllOperations(const QString& owner)
{
    return {
        {"create",
         [owner](HalvoPortal& p, const QString& path) {
             TGBase b;
             b.tgPath = path;
             b.ownerID = owner;
             RealTimeGate g;
             return p.CreateTransGate(b, 0, g);
         }},
        {"list",
         [](HalvoPortal& p, const QString&) {
             QList<RealTimeGate> l;
             return p.GetTransGateList(l);
         }},
        {"get",
         [](HalvoPortal& p, const QString& path) {
             RealTimeGate g;
             return p.GetTransGate(path, g);
         }},
        {"update",
         [owner](HalvoPortal& p, const QString& path) {
             TGBase b;
             b.tgPath = path;
             b.ownerID = owner;
             return p.UpdateTransGate(path, b);
         }},
        {"delete", [](HalvoPortal& p, const QString& path) { return p.DeleteTransGate(path); }},
        {"move", [](HalvoPortal& p, const QString& path) { return p.MoveTransGate(path, 0); }},
        {"index", [](HalvoPortal& p, const QString& path) { return p.SetTransGateIndex(path, 0); }},
        {"start", [](HalvoPortal& p, const QString& path) { return p.StartTransGate(path); }},
        {"stop", [](HalvoPortal& p, const QString& path) { return p.StopTransGate(path); }},
    };
}

TEST_F(PortalTest, EveryOperationAnswersOneWithoutASession)
{
    const QString path = Path("g");
    // The path is not a gate yet. Several operations have another code for that, such as 156 or
    // 150, so 1 shows that the session is checked first.
    for (const Call& c : AllOperations(kUser))
        EXPECT_EQ(c.run(*portal, path), 1) << c.name << " before the first session";
    Activate();
    ASSERT_EQ(Create(path, 1), 0);
    Close();
    // Now a started gate exists at the path, and the table includes a deletion. An answer of 1
    // with the folder still there shows that the refusal comes before any work.
    for (const Call& c : AllOperations(kUser))
        EXPECT_EQ(c.run(*portal, path), 1) << c.name << " after the close";
    EXPECT_TRUE(IsGateFolder(path)) << "nothing was deleted";
}

TEST_F(PortalTest, ResultCodeTable)
{
    Activate();
    const QString a = Path("a");
    const QString b = Path("b");
    // The rows below rely on this state: a is started and first, b is stopped and last.
    ASSERT_EQ(Create(a, 1), 0);
    ASSERT_EQ(Create(b, 0), 0);
    RealTimeGate g;
    struct Row {
        const char* name;
        std::function<int()> run;
        int expected;
    };
    // The rows run in order on the same two gates, so none may change their order or their started
    // state. The valid indexes are 0 and 1, which makes 2 the first one out of range. Slashes at
    // the end of a path are dropped, while a double slash inside it is refused. A missing gate has
    // a different code per operation: 156 for get, 153 for update, 150 for start, stop, move and
    // index, and 0 for delete.
    const Row rows[] = {
        {"get a gate", [&] { return portal->GetTransGate(a, g); }, 0},
        {"get with trailing slashes", [&] { return portal->GetTransGate(a + "///", g); }, 0},
        {"get no gate", [&] { return portal->GetTransGate(Path("none"), g); }, 156},
        {"get empty", [&] { return portal->GetTransGate("", g); }, 150},
        {"get /", [&] { return portal->GetTransGate("/", g); }, 150},
        {"get relative", [&] { return portal->GetTransGate("a", g); }, 150},
        {"get with ..", [&] { return portal->GetTransGate(a + "/../a", g); }, 150},
        {"get with //", [&] { return portal->GetTransGate(m_tmp.path() + "//a", g); }, 150},
        {"get with NUL", [&] { return portal->GetTransGate(a + QChar(0) + "x", g); }, 150},
        {"start a started gate", [&] { return portal->StartTransGate(a); }, 150},
        {"stop a stopped gate", [&] { return portal->StopTransGate(b); }, 150},
        {"start no gate", [&] { return portal->StartTransGate(Path("none")); }, 150},
        {"stop no gate", [&] { return portal->StopTransGate(Path("none")); }, 150},
        {"start empty", [&] { return portal->StartTransGate(""); }, 150},
        {"move operation 4", [&] { return portal->MoveTransGate(a, 4); }, 150},
        {"move operation -1", [&] { return portal->MoveTransGate(a, -1); }, 150},
        {"move the first one up", [&] { return portal->MoveTransGate(a, 0); }, 150},
        {"move no gate", [&] { return portal->MoveTransGate(Path("none"), 2); }, 150},
        {"index out of range", [&] { return portal->SetTransGateIndex(a, 2); }, 150},
        {"index negative", [&] { return portal->SetTransGateIndex(a, -1); }, 150},
        {"index no gate", [&] { return portal->SetTransGateIndex(Path("none"), 0); }, 150},
        {"update no gate", [&] { return portal->UpdateTransGate(Path("none"), Settings(Path("none"))); }, 153},
        {"update another path", [&] { return portal->UpdateTransGate(a, Settings(b)); }, 150},
        {"update with trailing slashes on both", [&] { return portal->UpdateTransGate(a + "/", Settings(a + "//")); }, 0},
        {"update foreign owner", [&] { return portal->UpdateTransGate(a, Settings(a, "u2")); }, 153},
        {"create as another user", [&] { return Create(Path("c"), 0, "u2"); }, 153},
        {"create /", [&] { return Create("/"); }, 150},
        {"create relative", [&] { return Create("c"); }, 150},
        {"delete no gate", [&] { return portal->DeleteTransGate(Path("none")); }, 0},
        {"delete empty", [&] { return portal->DeleteTransGate(""); }, 150},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.run(), r.expected) << r.name;
    EXPECT_FALSE(QFileInfo::exists(Path("c"))) << "refused creations make no folder";
    // Neither the refused moves nor the accepted update changed the list.
    EXPECT_EQ(GatePaths(), QStringList({"a", "b"}));
}

TEST_F(PortalTest, OrderFollowsMoveAndIndex)
{
    Activate();
    for (const char* n : {"a", "b", "c"})
        ASSERT_EQ(Create(Path(n)), 0);
    struct Step {
        const char* gate;
        int operation;  // 0..3 move, 10 + i set index i
        QStringList order;
    };
    // Each step starts from the order the previous one left, the first from a, b, c. Operation 0
    // moves up, 1 down, 2 to the top and 3 to the bottom; 12 stands for index 2, so b goes from
    // the front of b, c, a to the end of c, a, b. Moving the last gate down answers 0 and changes
    // nothing, whereas moving the first one up is refused with 150 in the table of result codes.
    const Step steps[] = {
        {"c", 0, {"a", "c", "b"}},  {"a", 1, {"c", "a", "b"}}, {"b", 2, {"b", "c", "a"}},
        {"b", 3, {"c", "a", "b"}},  {"b", 10, {"b", "c", "a"}}, {"b", 12, {"c", "a", "b"}},
        {"b", 1, {"c", "a", "b"}},  // the last one down stays last
    };
    for (const Step& s : steps) {
        // Both calls get the path with a trailing slash and must still find the gate.
        const int r = s.operation >= 10 ? portal->SetTransGateIndex(Path(s.gate) + "/", s.operation - 10)
                                        : portal->MoveTransGate(Path(s.gate) + "/", s.operation);
        EXPECT_EQ(r, 0) << s.gate << " " << s.operation;
        EXPECT_EQ(GatePaths(), s.order) << s.gate << " " << s.operation;
    }
}

TEST_F(PortalTest, CreateTable)
{
    Activate();
    const QString outer = Path("outer");
    ASSERT_EQ(Create(outer), 0);
    // The holder is a plain folder for now. A row below turns it into a gate around this one,
    // which is allowed, while a gate inside a gate is not.
    MakeDir(Path("holder/inner"));
    ASSERT_EQ(Create(Path("holder/inner")), 0);
    struct Row {
        const char* name;
        QString path;
        int expected;
    };
    const Row rows[] = {
        {"inside a gate", outer + "/sub", 154},
        {"inside a gate, parents missing", outer + "/x/y/z", 154},
        {"on a gate", outer, 155},
        {"on a gate, trailing slash", outer + "/", 155},
        {"holding another gate", Path("holder"), 0},
        {"a missing folder", Path("new/deep/gate"), 0},
    };
    // The two rows that answer 0 bring the number of gates from two to four. The started gate and
    // the sixth one below fill the limit, so another successful row here would upset those checks.
    for (const Row& r : rows)
        EXPECT_EQ(Create(r.path), r.expected) << r.name;
    EXPECT_FALSE(QFileInfo::exists(outer + "/x")) << "a refused gate makes no folder";
    EXPECT_TRUE(IsGateFolder(Path("new/deep/gate")));

    RealTimeGate made;
    TGBase settings = Settings(Path("started"));
    settings.uploadedOption = TG_UPLOADED_DELETE;
    settings.createTime = 42;  // not the caller's to set
    // The clock is read before and after the creation, so the time given by the portal must lie
    // between the two. The caller's 42 would fail the lower bound.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(portal->CreateTransGate(settings, 7, made), 0);
    EXPECT_EQ(made.tgPath, Path("started"));
    EXPECT_EQ(made.enable, 1) << "any start value but 0 starts the gate";
    EXPECT_EQ(made.uploadedOption, TG_UPLOADED_DELETE);
    EXPECT_GE(made.createTime, before);
    EXPECT_LE(made.createTime, QDateTime::currentSecsSinceEpoch());
    TGBase onDisk;
    // The file has to hold the same creation time as the answer, since later updates are measured
    // against it.
    ASSERT_TRUE(ReadTGBaseFile(made.tgPath, kUser, onDisk));
    EXPECT_EQ(onDisk.createTime, made.createTime);
    EXPECT_EQ(portal->StopTransGate(made.tgPath), 0) << "a gate made with start 7 can stop";

    // Six gates: the seventh is refused before anything else is looked at.
    ASSERT_EQ(Create(Path("sixth")), 0);
    EXPECT_EQ(GatePaths().size(), 6);
    // The limit is checked before the path: the outer gate, which answered 155 above, now answers
    // 158 as well.
    EXPECT_EQ(Create(Path("seventh")), 158);
    EXPECT_EQ(Create(outer), 158) << "even a folder that is a gate";
    EXPECT_EQ(Create(""), 158);
    EXPECT_FALSE(QFileInfo::exists(Path("seventh")));
}

TEST_F(PortalTest, UnwritableSettingsFileLeavesNoHalfMadeGate)
{
    Activate();
    // The settings folder cannot be made (a file holds its name), or an
    // old file table cannot be removed (a folder with content): both fail
    // for root too.
    const QString blocked = Path("blocked");
    WriteFile(blocked + "/.tg", "a file");
    const QString stuck = Path("stuck");
    WriteFile(GateFileDbPath(stuck) + "/content", "x");
    for (const QString& path : {blocked, stuck}) {
        // Asked to start, so a creation that registered the gate before its files were written
        // would show up in the overlay messages below.
        EXPECT_EQ(Create(path, 1), 156) << path.toStdString();
        EXPECT_FALSE(IsGateFolder(path));
        RealTimeGate g;
        EXPECT_EQ(portal->GetTransGate(path, g), 156);
    }
    // What stood in the way belongs to the user and is left as it was.
    EXPECT_EQ(ReadFile(blocked + "/.tg"), "a file");
    EXPECT_EQ(ReadFile(GateFileDbPath(stuck) + "/content"), "x");
    EXPECT_TRUE(GatePaths().isEmpty());
    // The failed creations must leave nothing in the database either, or the next session would
    // load gates that have no settings.
    QList<TGRecord*> records = Records();
    EXPECT_TRUE(records.isEmpty());
    DeleteRecords(records);
    EXPECT_EQ(Count(Overlay(blocked, 1)), 0);
    // Once the way is clear the same folders become gates.
    QFile::remove(blocked + "/.tg");
    QDir(GateFileDbPath(stuck)).removeRecursively();
    EXPECT_EQ(Create(blocked), 0);
    EXPECT_EQ(Create(stuck), 0);
}

// Runs sql on the user's gate list beside the session's own connection.
void ExecOnRecordStore(const QString& sql)
{
    {
        // The handle and the query live in an inner block because Qt wants both gone before the
        // connection is removed by name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("portal-test"));
        db.setDatabaseName(DataManager::RecordStorePath(kUser));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("portal-test"));
}

TEST_F(PortalTest, RefusedRecordTakesTheNewGateBack)
{
    // The trigger needs its table, and no session has made it yet. The activation below then has
    // to accept a table that already exists.
    ExecOnRecordStore(QString::fromLatin1(TGRecordDao::kCreateTable));
    // Every insert now fails, so a creation gets as far as its record and has to take back what it
    // already wrote to the folder.
    ExecOnRecordStore(QStringLiteral("create trigger refuse before insert on tg_record "
                                     "begin select raise(abort, 'refused'); end"));
    Activate();
    const QString gate = Path("new/gate");
    EXPECT_EQ(Create(gate, 1), 156);
    EXPECT_FALSE(QFileInfo::exists(GateConfigDir(gate))) << "the settings folder it made is gone";
    RealTimeGate g;
    EXPECT_EQ(portal->GetTransGate(gate, g), 156);
    EXPECT_TRUE(GatePaths().isEmpty());
    EXPECT_EQ(Count(Overlay(gate, 1)), 0);
    // With an old settings folder only the files the creation wrote go.
    const QString kept = Path("kept");
    // Here the settings folder exists before the creation, so removing all of it on failure would
    // lose the old log.
    WriteFile(GateLogDir(kept) + "/old.log", "old");
    EXPECT_EQ(Create(kept), 156);
    EXPECT_FALSE(IsGateFolder(kept));
    EXPECT_FALSE(QFileInfo::exists(GateFileDbPath(kept)));
    EXPECT_EQ(ReadFile(GateLogDir(kept) + "/old.log"), "old");

    ExecOnRecordStore(QStringLiteral("drop trigger refuse"));
    EXPECT_EQ(Create(gate, 1), 0);
    // A new session reads the list from the database, which shows that the record was stored this
    // time and not just held in memory. The refused gates do not come back.
    Close();
    Activate();
    EXPECT_EQ(GatePaths(), QStringList({"gate"}));
}

TEST_F(PortalTest, GateIdsNeverCollideAndEveryGateComesBack)
{
    Activate();
    // Within one second: two creations, and a deletion with a new creation
    // of the same folder (the deleted row keeps its id).
    for (const char* n : {"a", "b", "c"})
        ASSERT_EQ(Create(Path(n)), 0);
    // The deleted gate was stopped and its successor is started, so the two can be told apart
    // after the reload.
    ASSERT_EQ(portal->DeleteTransGate(Path("c")), 0);
    ASSERT_EQ(Create(Path("c"), 1), 0);
    QList<TGRecord*> records = Records();
    QSet<QString> ids;
    for (const TGRecord* r : records) {
        // An id ends in the user's name, or has the name followed by a dash and something more.
        EXPECT_TRUE(r->tgID.endsWith(kUser) || r->tgID.contains(kUser + "-")) << r->tgID.toStdString();
        ids.insert(r->tgID);
    }
    // Four creations but three records: the search does not list the deleted row.
    EXPECT_EQ(records.size(), 3);
    EXPECT_EQ(ids.size(), 3);
    DeleteRecords(records);
    Close();
    Activate();
    QStringList back = GatePaths();
    // Sorted because this test asks only which gates come back, not in what order.
    back.sort();
    EXPECT_EQ(back, QStringList({"a", "b", "c"}));
    RealTimeGate c;
    ASSERT_EQ(portal->GetTransGate(Path("c"), c), 0);
    // Started means that the second creation of c was loaded and not the deleted one.
    EXPECT_EQ(c.enable, 1);
}

TEST_F(PortalTest, ConcurrentCreationsNeverExceedSix)
{
    Activate();
    constexpr int kThreads = 6;
    constexpr int kEach = 3;
    std::atomic<int> made{0};
    std::atomic<int> refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The threads wait here until all have been made, so that their creations really
            // overlap.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                // Every path is different and none lies in another, so 0 and 158 are the only
                // answers expected. The odd tries make started gates, which mixes both kinds.
                const int r = Create(Path(QStringLiteral("g%1-%2").arg(t).arg(i)), i % 2);
                if (r == 0)
                    ++made;
                else if (r == 158)
                    ++refused;
                else
                    ADD_FAILURE() << "creation answered " << r;
            }
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 6);
    // 6 threads with 3 tries each make 18 creations: 6 succeed and 12 are refused. If the count
    // and the insertion were not one step, two threads could both see five gates and make a
    // seventh.
    EXPECT_EQ(refused.load(), kThreads * kEach - 6);
    EXPECT_EQ(GatePaths().size(), 6);
    Close();  // the session's seven connections go back to the pool
    QList<TGRecord*> records = Records();
    // The database must agree with the portal: a refused creation leaves no record.
    EXPECT_EQ(records.size(), 6);
    DeleteRecords(records);
}

TEST_F(PortalTest, StartedGatesAreRegisteredWatchedAndScanned)
{
    Activate();
    const QString gate = Path("g");
    MakeDir(gate);
    // Written before the gate exists, so no change is reported for it later and it has to be found
    // by a scan.
    WriteFile(gate + "/early.txt", "early");
    ASSERT_EQ(Create(gate, 0), 0);
    // A stopped gate: no registration, no scan, nothing packaged.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three rescans
    EXPECT_EQ(Count(Overlay(gate, 1)), 0);
    EXPECT_TRUE(core->PackagedPaths().isEmpty());

    ASSERT_EQ(portal->StartTransGate(gate), 0);
    EXPECT_TRUE(fake.WaitFor(Overlay(gate, 1), 5000));
    // The package is made on other threads some time after the start has answered, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return core->PackagedPaths().contains(gate + "/early.txt"); }));
    RealTimeGate g;
    ASSERT_EQ(portal->GetTransGate(gate, g), 0);
    EXPECT_EQ(g.enable, 1);

    ASSERT_EQ(portal->StopTransGate(gate), 0);
    EXPECT_TRUE(fake.WaitFor(Overlay(gate, 3), 5000));
    // Counted only after the stop has reached the companion, as a package made before that would
    // be no mistake.
    const int packages = int(core->Packages().size());
    WriteFile(m_tmp.path() + "/late.txt", "late");
    // Renamed into the gate so that the file appears there whole and in one step.
    ASSERT_TRUE(QFile::rename(m_tmp.path() + "/late.txt", gate + "/late.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(int(core->Packages().size()), packages) << "a stopped gate is not scanned";

    // The started state is kept in the user's list.
    ASSERT_EQ(portal->StartTransGate(gate), 0);
    Close();
    Activate();
    ASSERT_EQ(portal->GetTransGate(gate, g), 0);
    EXPECT_EQ(g.enable, 1);
}

TEST_F(PortalTest, DeleteRemovesOnlyTheSettingsOfThisUsersGates)
{
    Activate();
    const QString gate = Path("mine");
    MakeDir(gate);
    WriteFile(gate + "/data.txt", "kept");
    ASSERT_EQ(Create(gate, 1), 0);
    const QString foreign = ForeignGate("theirs");
    // A gate of this user on disk that the session does not hold (its
    // record is gone).
    const QString stale = Path("stale");
    // Written straight to disk, so the portal has neither a gate in memory nor a record for it.
    // Only the owner in the settings file ties it to this user.
    ASSERT_EQ(CreateTGBaseFile(stale, Settings(stale)), TGBaseCreateResult::Created);

    // The answer is 0, as for a folder that is no gate at all, so the code alone does not tell
    // that anything was removed. The checks of the files do.
    EXPECT_EQ(portal->DeleteTransGate(foreign), 0);
    EXPECT_TRUE(IsGateFolder(foreign));
    EXPECT_EQ(ReadFile(GateConfigDir(foreign) + "/tglog/keep.log"), "theirs");
    EXPECT_EQ(portal->DeleteTransGate(stale + "/"), 0);
    EXPECT_FALSE(QFileInfo::exists(GateConfigDir(stale)));

    // Deleting a gate ends its role but not its content: the settings folder goes, the user's
    // files stay, and the overlay is told as for a stop.
    EXPECT_EQ(portal->DeleteTransGate(gate + "/"), 0);
    EXPECT_FALSE(QFileInfo::exists(GateConfigDir(gate)));
    EXPECT_EQ(ReadFile(gate + "/data.txt"), "kept");
    EXPECT_TRUE(fake.WaitFor(Overlay(gate, 3), 5000));
    EXPECT_TRUE(GatePaths().isEmpty());
    RealTimeGate g;
    EXPECT_EQ(portal->GetTransGate(gate, g), 156);
    EXPECT_EQ(portal->StartTransGate(gate), 150);
    // Gone for the next session too, and the folder can be a gate again.
    Close();
    Activate();
    EXPECT_TRUE(GatePaths().isEmpty());
    EXPECT_EQ(Create(gate), 0);
}

// The send thread writes its lines about a package after the gate that
// made it was deleted (here while its task was being made): they must not
// make the gate's .tg again.
TEST_F(PortalTest, DeleteWhileTheGateIsBusyLeavesNoSettingsFolder)
{
    Activate();
    const QString busy = Path("busy");
    // Enough files to keep the gate busy with packages when the deletion comes.
    for (int i = 0; i < 200; ++i)
        WriteFile(busy + QStringLiteral("/f%1").arg(i), "x");
    std::atomic<bool> deleted{false};
    core->FailTasks({1150});
    // The hook runs while a task is being made, and the exchange lets only the first call for this
    // gate delete it. It refers to local variables of the test, so it has to be taken off before
    // they go.
    core->SetTaskHook([&](const QString& tgPath, const QString&) {
        if (tgPath == busy && !deleted.exchange(true)) {
            EXPECT_EQ(portal->DeleteTransGate(busy), 0);
        }
    });
    ASSERT_EQ(Create(busy, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }, 10000));
    // The failed task's line, then the line of the package given up with
    // its gate, come before the task of any later package.
    const QString other = Path("other");
    WriteFile(other + "/later", "y");
    // This gate serves as a marker: its first task line shows that the send thread has finished
    // with the deleted gate's package, so the check below cannot come too early.
    ASSERT_EQ(Create(other, 1), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(GateLogFilePath(other, QDate::currentDate())).contains("[FileAutoSend] [new task]"); },
        10000));
    core->SetTaskHook(nullptr);
    EXPECT_FALSE(QFileInfo::exists(GateConfigDir(busy)));
    // Hidden entries are listed as well, so a .tg made again would give 201 instead of 200.
    EXPECT_EQ(QDir(busy).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 200);
    // Made again, the folder is a gate with a log of its own.
    ASSERT_EQ(Create(busy, 0), 0);
    LogInfo(busy, "made again");
    EXPECT_TRUE(ReadFile(GateLogFilePath(busy, QDate::currentDate())).contains("made again"));
}

TEST_F(PortalTest, UpdateKeepsCreationTimeAndStoresWhatTheGateReports)
{
    Activate();
    const QString gate = Path("g");
    RealTimeGate made;
    ASSERT_EQ(portal->CreateTransGate(Settings(gate), 1, made), 0);

    // Another owner: refused, nothing changes.
    TGBase foreign = Settings(gate, "u2");
    foreign.tgName = "taken";
    // The owner is compared before anything is written: memory and file both keep the old name.
    EXPECT_EQ(portal->UpdateTransGate(gate, foreign), 153);
    RealTimeGate g;
    ASSERT_EQ(portal->GetTransGate(gate, g), 0);
    EXPECT_EQ(g.tgName, "g");
    EXPECT_EQ(g.ownerID, kUser);
    TGBase onDisk;
    ASSERT_TRUE(ReadTGBaseFile(gate, kUser, onDisk));
    EXPECT_EQ(onDisk.tgName, "g");

    // "Keep" needs the overlay icons: without the companion it is stored
    // and reported as "move to Sent"; with it, as given.
    struct Case {
        bool companion;
        quint8 given;
        quint8 stored;
    };
    // The two cases without the companion come first, because the program stays in its folder once
    // it is written. Only 0 depends on it: it becomes 2 without the companion and stays 0 with it,
    // while 1 and 2 are stored as given.
    const Case cases[] = {{false, 0, 2}, {false, 1, 1}, {true, 0, 0}, {true, 2, 2}};
    for (const Case& c : cases) {
        if (c.companion) {
            const QString program = m_programDir.path() + "/" + vbplatform::kOverlayCompanionName;
            WriteFile(program, "#!/bin/sh\n");
            QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
        }
        // Makes sure that the case really has the condition it is named for before the stored
        // value is judged.
        ASSERT_EQ(vbplatform::overlayIconsAvailable(), c.companion);
        TGBase u = Settings(gate);
        u.tgName = "renamed";
        // Differs from the real creation time, so an update that took the caller's value would be
        // noticed.
        u.createTime = 1;
        u.receiverIDs = QStringList({"r1", "r2"});
        u.uploadedOption = c.given;
        ASSERT_EQ(portal->UpdateTransGate(gate, u), 0);
        ASSERT_EQ(portal->GetTransGate(gate, g), 0);
        EXPECT_EQ(g.uploadedOption, c.stored) << c.companion << " " << int(c.given);
        EXPECT_EQ(g.tgName, "renamed");
        EXPECT_EQ(g.receiverIDs, QStringList({"r1", "r2"}));
        EXPECT_EQ(g.createTime, made.createTime) << "the creation time survives";
        // The settings carry no started state, so an update must leave the gate running.
        EXPECT_EQ(g.enable, 1);
        // Emptied first, so values from the previous round cannot pass for ones read now.
        onDisk = TGBase();
        ASSERT_TRUE(ReadTGBaseFile(gate, kUser, onDisk));
        EXPECT_EQ(onDisk.uploadedOption, c.stored);
        EXPECT_EQ(onDisk.createTime, made.createTime);
    }

    // A settings file that cannot be written: refused, the registry keeps
    // what the file still holds. A folder takes the file's place in one
    // step: the started gate's sync thread would take a gate whose settings
    // file is missing, even for a moment, as removed.
    const QString blocker = Path("blocker");
    // With content in it, the folder can be neither replaced by a file renamed over it nor removed
    // as an empty one.
    WriteFile(blocker + "/content", "x");
    // The exchange needs both names to exist and swaps them in one step, so the settings path is
    // never without an entry.
    ASSERT_EQ(::renameat2(AT_FDCWD, QFile::encodeName(blocker).constData(), AT_FDCWD,
                          QFile::encodeName(GateBaseFilePath(gate)).constData(), RENAME_EXCHANGE),
              0)
        << std::strerror(errno);
    TGBase u = Settings(gate);
    u.tgName = "unsaved";
    EXPECT_EQ(portal->UpdateTransGate(gate, u), 156);
    ASSERT_EQ(portal->GetTransGate(gate, g), 0);
    // The new name may enter the registry only after the file was written; otherwise the portal
    // would report settings that are lost with the session.
    EXPECT_EQ(g.tgName, "renamed");
}

// The core's close and its next activation reach the gate thread behind
// whatever that thread is doing: until it has caught up, the operations
// answer 1 and never act on the closed session's gates.
TEST_F(PortalTest, OperationsWaitForTheGateThreadToFollowTheSession)
{
    Activate();
    const QString gate = Path("g");
    MakeDir(gate);
    // Made stopped, so that a start slipping through to the old session would be visible
    // afterwards.
    ASSERT_EQ(Create(gate, 0), 0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the gate thread until the promise is set, which puts the signals below behind it for
    // certain and not just by luck of timing.
    QMetaObject::invokeMethod(portal->WorkThread(), [released] { released.wait(); }, Qt::QueuedConnection);
    // Emitted directly because Close() and Activate() wait for the gate thread, which is blocked
    // here, and would run into their time limit.
    emit hcore.sig_usrCloseActiveApp(kUser);
    RealTimeGate g;
    EXPECT_EQ(portal->GetTransGate(gate, g), 1) << "the session is closed";
    EXPECT_EQ(portal->StartTransGate(gate), 1);
    emit hcore.sig_usrActiveApp(kUser);
    // The core has a user again, but the gates in memory are still those of the closed session, so
    // an open session alone is not enough to let an operation through.
    EXPECT_EQ(portal->StartTransGate(gate), 1) << "the new session's gates are not loaded yet";
    QList<RealTimeGate> gates;
    EXPECT_EQ(portal->GetTransGateList(gates), 1);
    // Has to come before the wait, which could not end while the gate thread is held.
    release.set_value();
    ASSERT_TRUE(portal->WorkThread()->WaitSessionWork(10000));
    ASSERT_EQ(portal->GetTransGate(gate, g), 0);
    EXPECT_EQ(g.enable, 0) << "no start reached the old session";
    // The same call that was refused twice now succeeds, so the refusals left nothing behind.
    EXPECT_EQ(portal->StartTransGate(gate), 0);
}

TEST_F(PortalTest, OperationsRaceSessionCloseWithoutCrashOrDeadlock)
{
    for (const char* n : {"a", "b"})
        MakeDir(Path(n));
    std::atomic<bool> stop{false};
    std::thread sessions([&] {
        for (int i = 0; i < 40; ++i) {
            emit hcore.sig_usrActiveApp(kUser);
            // Pauses of 0, 1 and 2 milliseconds in turn let the close fall before, during or after
            // the loading of the gates.
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
            emit hcore.sig_usrCloseActiveApp(kUser);
        }
        // Ends with an open session, so that the state after the race can be checked.
        emit hcore.sig_usrActiveApp(kUser);
        stop = true;
    });
    std::atomic<int> answers{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            const std::vector<Call> calls = AllOperations(kUser);
            // Threads 0 and 2 share gate a while thread 1 works on b, so there are calls competing
            // for the same gate as well as for the list.
            const QString path = Path(t % 2 == 0 ? "a" : "b");
            for (int i = 0; !stop; ++i) {
                // The offset by thread starts them on different operations: create, list and get.
                const int r = calls[size_t(i + t) % calls.size()].run(*portal, path);
                // 154 and 158 are left out on purpose: neither path lies in the other, and two
                // paths can never reach the limit of six.
                EXPECT_TRUE(r == 0 || r == 1 || r == 150 || r == 153 || r == 155 || r == 156) << r;
                ++answers;
            }
        });
    }
    // Joined first because the callers run until this thread sets stop at its end.
    sessions.join();
    for (std::thread& t : callers)
        t.join();
    EXPECT_GT(answers.load(), 0);
    // The last activation may still be waiting for the gate thread. A deadlock there would show up
    // as this wait running out.
    ASSERT_TRUE(portal->WorkThread()->WaitSessionWork(10000));
    EXPECT_TRUE(portal->WorkThread()->IsActive());
    QList<RealTimeGate> gates;
    EXPECT_EQ(portal->GetTransGateList(gates), 0);
}

}  // namespace
