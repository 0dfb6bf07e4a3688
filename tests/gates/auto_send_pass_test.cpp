/*
 * Runs the automatic sender one pass at a time against a scripted core and real files in gate
 * folders. A test adds a gate, fills its folder and calls Detect, which queues what it finds; each
 * Run then tries to turn waiting entries of one gate into one package with an upload task. The
 * result of Run is checked against four records: the packages and calls the core noted, the gate's
 * file rows, its waiting list and its log. Entries must be on disk before Detect, and tests of
 * changing files rewrite them between Detect and Run.
 */
#include "AutoSendPass.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <functional>

#include "AutoSendTestSupport.h"
#include "GateFiles.h"
#include "TGBaseFile.h"
#include "GateTestSupport.h"
#include "httpd/tg_json.h"

namespace {

// Decimal megabytes: one file of 300 MB is 300,000,000 bytes and stays below a pkgSize of
// 524,288,000, two make 600,000,000 and pass it.
constexpr qint64 kMB = 1000 * 1000;

// Members are built in the order they stand: pass takes the address of the registry in gates and
// shares core, so it must come after both and is destroyed before them.
class Pass : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
    GateSetup gates;
    // The 3 is how many passes may try the same package before it is given up; the orphan test
    // counts on it.
    AutoSendPass pass{&gates.dm(), core, 3};

    static QStringList Names(const QStringList& paths)
    {
        QStringList out;
        for (const QString& p : paths)
            out.append(QFileInfo(p).fileName());
        return out;
    }
    // A gate of two files and an empty folder, detected.
    QString GateOfThree(const QString& name)
    {
        // Gives exactly three entries: one, sub/two and sub/empty. The folder sub has content, so
        // it is not an entry itself, and tests can expect three rows.
        const QString g = gates.AddGate(name);
        WriteFile(g + "/one", "1");
        WriteFile(g + "/sub/two", "22");
        MakeDir(g + "/sub/empty");
        gates.Detect(g);
        return g;
    }
    // Counts the gate's file rows. Rows hands out objects the caller owns, so they are freed here
    // and callers that need only the number cannot leak them.
    int RowCount(const QString& gate)
    {
        QList<TGFile*> rows = gates.Rows(gate);
        const int n = rows.size();
        qDeleteAll(rows);
        return n;
    }
};

// Runs SQL on a gate's file table through a connection of the test's own.
void OnFileTable(const QString& gate, const QString& sql)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "test-side");
        db.setDatabaseName(GateFileDbPath(gate));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
    }
    // The inner block has ended, so the database and query objects are gone. Qt wants no user left
    // when a connection is removed, and the next call adds the same name again.
    QSqlDatabase::removeDatabase("test-side");
}

// A batch closes when its bytes reach pkgSize or its entries reach the limit of 2,000. Each case
// lists the package sizes that successive passes must give.
TEST_F(Pass, BatchLimits)
{
    struct Case {
        const char* name;
        quint64 pkgSize;
        std::function<void(const QString&)> fill;
        QList<int> packageSizes;  // entries per package, pass by pass
    };
    const Case cases[] = {
        {"2,500 small files: 2,000, then the rest", 524288000ULL,
         [](const QString& g) {
             // Zero-padded names, f0000 to f2499, sort in the order of their numbers. With one
             // byte each the size limit is far off, so only the entry limit splits them into 2,000
             // and 500.
             for (int i = 0; i < 2500; ++i)
                 WriteFile(g + QStringLiteral("/f%1").arg(i, 4, 10, QLatin1Char('0')), "x");
         },
         {2000, 500}},
        {"3 x 300 MB with the default size: the second reaches it", 524288000ULL,
         [](const QString& g) {
             // The file that reaches the limit still belongs to the batch: 300 MB, then 600 MB
             // closes it with two files, and the third goes in the next pass.
             for (int i = 1; i <= 3; ++i)
                 MakeSparseFile(g + QStringLiteral("/big%1").arg(i), 300 * kMB);
         },
         {2, 1}},
        {"one 2 GB file goes alone", 524288000ULL,
         [](const QString& g) {
             // Listed first, its 2,000,000,000 bytes reach pkgSize at once, so b-small has to wait
             // for the second package.
             MakeSparseFile(g + "/a-huge", 2000 * kMB);
             WriteFile(g + "/b-small", "x");
         },
         {1, 1}},
        {"pkgSize 0: one entry per package", 0,
         [](const QString& g) {
             // With a limit of 0 the first byte of content already reaches it, so each file closes
             // its own batch.
             WriteFile(g + "/a", "1");
             WriteFile(g + "/b", "2");
             WriteFile(g + "/c", "3");
         },
         {1, 1, 1}},
        {"empty folders and empty files go with the next file with content", 524288000ULL,
         [](const QString& g) {
             // The first two entries add no bytes and so cannot make a package themselves; c-data
             // brings 4 bytes and takes them along, three entries in all.
             MakeDir(g + "/a-empty");
             WriteFile(g + "/b-zero");
             WriteFile(g + "/c-data", "data");
         },
         {3}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString g = gates.AddGate(QStringLiteral("batch%1").arg(n++), c.pkgSize);
        c.fill(g);
        gates.Detect(g);
        // The core is shared by all cases of the test, so packages are counted from here and not
        // from zero.
        const size_t before = core->Packages().size();
        for (int expected : c.packageSizes) {
            ASSERT_EQ(kAutoSendSent, pass.Run());
            const auto p = core->Packages().back();
            EXPECT_EQ(expected, p.files.size() + p.folders.size());
        }
        // One pass more than there are packages: the queue must be used up, with no empty package
        // made at the end.
        EXPECT_EQ(kAutoSendNothing, pass.Run());
        EXPECT_EQ(before + size_t(c.packageSizes.size()), core->Packages().size());
        EXPECT_TRUE(gates.Waiting(g).isEmpty());
        // Each packaged entry leaves exactly one row, so the first case must end with 2,000 + 500
        // = 2,500 rows.
        EXPECT_EQ(RowCount(g), [&] {
            int total = 0;
            for (int e : c.packageSizes)
                total += e;
            return total;
        }());
    }
}

// Empty folders and empty files close no batch, whatever the pkgSize: they
// go with the next file that has content, and a file larger than pkgSize
// still goes alone (with the empty entries before it).
TEST_F(Pass, EmptyEntriesRideWithTheNextFileWhateverThePkgSize)
{
    // A negative number from the page must end as 0, which the last line of the test checks. Taken
    // over as unsigned, -5 would be 18446744073709551611 and no batch would ever close by size.
    TGBase fromPage = DefaultTgSettings();
    ReadTgSettings(QJsonObject{{"pkgSize", -5}}, fromPage);
    // The contents are 1, 3 and 5 bytes, so with a limit of 0 or 1 each file with content closes a
    // batch, and the empty entries listed before it go along.
    const QList<QStringList> oneFileEach = {
        {"a-empty", "b/0-zero", "b/1-one"}, {"b/2-three"}, {"b/3-zero", "b/4-five"}};
    struct Case {
        const char* name;
        quint64 pkgSize;
        QList<QStringList> packages;
    };
    const Case cases[] = {
        {"pkgSize 0", 0, oneFileEach},
        {"a negative pkgSize from the page", fromPage.pkgSize, oneFileEach},
        {"pkgSize 1", 1, oneFileEach},
        {"pkgSize 2", 2, {{"a-empty", "b/0-zero", "b/1-one", "b/2-three"}, {"b/3-zero", "b/4-five"}}},
        {"the default pkgSize", 524288000ULL, {{"a-empty", "b/0-zero", "b/1-one", "b/2-three", "b/3-zero", "b/4-five"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString g = gates.AddGate(QStringLiteral("sizes%1").arg(n++), c.pkgSize);
        // Queued in this order: the empty folder and the empty file first.
        MakeDir(g + "/a-empty");
        WriteFile(g + "/b/0-zero");
        WriteFile(g + "/b/1-one", "1");
        WriteFile(g + "/b/2-three", "333");
        WriteFile(g + "/b/3-zero");
        WriteFile(g + "/b/4-five", "55555");
        gates.Detect(g);
        ASSERT_EQ(6, gates.Waiting(g).size());
        const size_t before = core->Packages().size();
        for (const QStringList& expected : c.packages) {
            ASSERT_EQ(kAutoSendSent, pass.Run());
            const ScriptedCore::Package p = core->Packages().back();
            QStringList got;
            // Cuts the gate's path and the slash after it, which leaves names as they stand in the
            // expected lists.
            for (const PortalFile& f : p.files + p.folders)
                got.append(f.absPath.mid(g.size() + 1));
            // Files and folders come in two separate lists, so their common order is lost; the
            // expected lists are written in sorted order to match.
            got.sort();
            EXPECT_EQ(expected, got);
        }
        EXPECT_EQ(kAutoSendNothing, pass.Run());
        EXPECT_EQ(before + size_t(c.packages.size()), core->Packages().size());
        EXPECT_TRUE(gates.Waiting(g).isEmpty());
    }
    EXPECT_EQ(0u, fromPage.pkgSize);
}

// A batch of nothing but empty entries would be dropped every pass: its
// last place is kept for a file with content.
TEST_F(Pass, FullRowOfEmptyFoldersLeavesRoomForAFile)
{
    const QString g = gates.AddGate("manyempty");
    for (int i = 0; i < AutoSendPass::kMaxBatchEntries; ++i)
        MakeDir(g + QStringLiteral("/e%1").arg(i, 4, 10, QLatin1Char('0')));
    WriteFile(g + "/zz/data", "x");  // listed after every empty folder
    gates.Detect(g);
    ASSERT_EQ(kAutoSendSent, pass.Run());
    const ScriptedCore::Package p = core->Packages().back();
    // 1,999 folders and one file fill the 2,000 places. Without the kept place the folders would
    // take them all, and the batch would have no bytes to send.
    EXPECT_EQ(AutoSendPass::kMaxBatchEntries - 1, p.folders.size());
    ASSERT_EQ(1, p.files.size());
    EXPECT_EQ(g + "/zz/data", p.files.first().absPath);
    // The folder that gave up its place is the last one, e1999. It stays queued, and the next pass
    // has nothing with content to send it with.
    EXPECT_EQ(gates.Waiting(g), QStringList{"e1999"});
    EXPECT_EQ(kAutoSendNothing, pass.Run());
}

// An entry without content is neither sent nor dropped: the core is not asked for a package, and
// the folder remains queued for a later file to take along.
TEST_F(Pass, ZeroByteGateWaitsAndOnlyEmptyFoldersStayQueued)
{
    const QString g = gates.AddGate("empty");
    MakeDir(g + "/nothing");
    gates.Detect(g);
    EXPECT_EQ(kAutoSendNothing, pass.Run());
    EXPECT_TRUE(core->Packages().empty());
    EXPECT_EQ(gates.Waiting(g), QStringList{"nothing"});
}

// The first entry of a batch names the package: a file gives its own name, an empty folder that of
// the folder above it, which is the gate itself for a folder directly inside.
TEST_F(Pass, TitleAndRelativeDir)
{
    struct Case {
        const char* name;
        QString first;  // relative to the gate; a trailing "/" makes an empty folder
        // A %1 in it stands for the number of the gate, filled in when the title is compared.
        QString title;
        // The folder holding the entry, seen from the gate and with a leading slash; empty for an
        // entry directly in the gate. For x/y/z/ it is /x/y, without z.
        QString relativeDir;
    };
    const Case cases[] = {
        {"empty folder directly in the gate: the gate's name", "empty/", "Gate%1", ""},
        {"file in a sub-folder: its name", "a/b.txt", "b.txt", "/a"},
        {"file directly in the gate", "top.txt", "top.txt", ""},
        {"empty folder two levels down: its parent's name", "x/y/z/", "y", "/x/y"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("Gate%1").arg(n++);
        const QString g = gates.AddGate(name);
        const bool folder = c.first.endsWith('/');
        const QString path = g + "/" + (folder ? c.first.chopped(1) : c.first);
        if (folder) {
            MakeDir(path);
            WriteFile(g + "/zz/content", "x");  // listed after it; gives the batch bytes
        } else {
            WriteFile(path, "content");
        }
        gates.Detect(g);
        ASSERT_EQ(kAutoSendSent, pass.Run());
        const auto p = core->Packages().back();
        // n was already raised when the gate was named, so this gate's number is n - 1.
        EXPECT_EQ(QString(c.title).replace("%1", QString::number(n - 1)), p.title);
        const QList<PortalFile>& list = folder ? p.folders : p.files;
        ASSERT_FALSE(list.isEmpty());
        const PortalFile& pf = list.first();
        EXPECT_EQ(path, pf.absPath);
        EXPECT_EQ(c.relativeDir, pf.relativeDir);
        EXPECT_EQ(g, pf.tgPath);
        EXPECT_EQ(QFileInfo(path).fileName(), pf.fileName);
        EXPECT_EQ(QFileInfo(path).absolutePath(), pf.dirPath);
        // Project, notes and receivers are settings of the gate; here they must arrive unchanged
        // in the package made from it.
        EXPECT_EQ("prj-" + name, p.projectId);
        EXPECT_EQ("notes of " + name, p.notes);
        EXPECT_EQ((QStringList{"r1", "r2"}), p.receivers);
    }
    // Not below the gate: a folder that merely starts with the gate's path.
    DispatchLiveFile outside;
    // Comparing only the beginnings would accept /x/Gate2 as inside /x/Gate and leave "2" as the
    // relative folder. Such a path has to give "/" instead.
    outside.path = "/x/Gate2/f";
    outside.tgPath = "/x/Gate";
    EXPECT_EQ("/", AutoSendPass::MakePortalFile(outside).relativeDir);
}

TEST_F(Pass, RowsCarryTheServerFileIdsAndTheTask)
{
    const QString g = gates.AddGate("rows");
    WriteFile(g + "/a.txt", "aaa");
    MakeDir(g + "/empty");
    gates.Detect(g);
    ASSERT_EQ(kAutoSendSent, pass.Run());
    // A recorded task call reads gate path, package id, then the start argument, which is 1.
    EXPECT_EQ(core->TaskCalls(), QStringList{g + "|pkg1|1"});
    QList<TGFile*> rows = gates.Rows(g);
    ASSERT_EQ(2, rows.size());
    for (const TGFile* r : rows) {
        EXPECT_EQ("pkg1", r->pkgID);
        EXPECT_EQ("task-pkg1", r->taskID);
        EXPECT_EQ("prj-rows", r->projectID);
        EXPECT_EQ(TG_FILE_WAITING, r->tgfstate);
        // The row's id ends in the package id and the entry's place in the package, files counted
        // before folders: the one file has place 0, the empty folder place 1.
        EXPECT_TRUE(r->tgfid.endsWith("pkg1" + QString::number(r->tgftype == TG_ENTRY_FILE ? 0 : 1)));
        // These ids exist only in the core's file list of the package, so the pass must have read
        // that list before it wrote the rows.
        EXPECT_TRUE(r->fileID.startsWith("pkg1-f")) << r->tgfpath_Abs.toStdString();
    }
    qDeleteAll(rows);
    EXPECT_TRUE(gates.GateLog(g).contains("[FileAutoSend] [new task] task_id:task-pkg1 task_name:name-pkg1 task_size:0 "
                                          "file_num:0 pkg_id:pkg1"));
}

// Each failing step: the pass asks to be run again, nothing is lost, and
// once the failure is gone every file goes out exactly once.
TEST_F(Pass, FailureTable)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedCore&, const QString& gate)> fail;
        // Left null where the scripted failure is used up by one call; only a lasting obstacle has
        // to be removed by hand.
        std::function<void(const QString& gate)> heal;
        QString logLine;
        int packagesMade;  // packages made until everything went out
    };
    const Case cases[] = {
        {"package creation fails", [](ScriptedCore& c, const QString&) { c.FailPackages({11}); }, nullptr,
         "[FileAutoSend] Create new package failed:11", 1},
        {"file list fails: the same package is asked again",
         [](ScriptedCore& c, const QString&) { c.FailFileLists({1150}); }, nullptr,
         "[FileAutoSend] Create new package failed:1150", 1},
        {"row insert fails: the same package is asked again",
         [](ScriptedCore&, const QString& g) {
             // The trigger makes SQLite refuse every insert into this gate's table until it is
             // dropped. The package exists by then, so this tests a failure between package and
             // task.
             OnFileTable(g, "create trigger refuse before insert on tg_file begin select raise(fail, 'refused'); end");
         },
         [](const QString& g) { OnFileTable(g, "drop trigger refuse"); },
         "to local tgfile.db failed", 1},
        {"task creation fails: rows deleted, entries back, the same package is asked again",
         [](ScriptedCore& c, const QString&) { c.FailTasks({1150}); }, nullptr,
         "[FileAutoSend] Create new task for package:pkg", 1},
        {"task answers 0 without a task", [](ScriptedCore& c, const QString&) { c.FailTasks({ScriptedCore::kNoTask}); },
         nullptr, " failed:0", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A core and a pass of its own per case, so that package counts start at zero and no
        // pending package is carried over. The limit of 5 is far from the single failure.
        auto scripted = std::make_shared<ScriptedCore>();
        AutoSendPass p(&gates.dm(), scripted, 5);
        const QString g = GateOfThree(QStringLiteral("fail%1").arg(n++));
        const QStringList waiting = gates.Waiting(g);
        c.fail(*scripted, g);

        EXPECT_EQ(kAutoSendAgain, p.Run());
        EXPECT_EQ(waiting, gates.Waiting(g)) << "entries stay or come back, in their order";
        // No rows may stay after any failed step. When the task fails they had already been
        // written and must be deleted again, or the retry would double them.
        EXPECT_EQ(0, RowCount(g));
        EXPECT_TRUE(gates.GateLog(g).contains(QString(c.logLine))) << gates.GateLog(g).toStdString();
        if (c.heal)
            c.heal(g);
        // Detection running between passes must not see the entries twice.
        gates.Detect(g);
        EXPECT_EQ(waiting, gates.Waiting(g));

        EXPECT_EQ(kAutoSendSent, p.Run());
        EXPECT_EQ(kAutoSendNothing, p.Run());
        // One package in every case: a failed creation leaves none behind, and later failures keep
        // the one already made for the next pass.
        EXPECT_EQ(c.packagesMade, int(scripted->Packages().size()));
        const ScriptedCore::Package last = scripted->Packages().back();
        QStringList sent;
        for (const PortalFile& f : last.files + last.folders)
            sent.append(f.absPath.mid(g.size() + 1));
        sent.sort();
        QStringList expected = waiting;
        expected.sort();
        // The lists are compared whole, so an entry sent twice would fail here just like one that
        // was lost.
        EXPECT_EQ(expected, sent);
        QList<TGFile*> rows = gates.Rows(g);
        EXPECT_EQ(3, rows.size());
        for (const TGFile* r : rows)
            EXPECT_EQ("task-" + last.id, r->taskID);
        qDeleteAll(rows);
        EXPECT_TRUE(gates.Waiting(g).isEmpty());
    }
}

// A task that cannot be made is asked for again for the same package: a
// new package per try would leave one abandoned package on the server each
// time. After the last try the entries wait for the next session.
TEST_F(Pass, FailedTaskIsRetriedForTheSamePackageThenWaitsForTheNextSession)
{
    struct Case {
        const char* name;
        int failures;  // of 5 tries
    };
    const Case cases[] = {{"1 failure", 1}, {"4 failures: the last try makes it", 4}, {"5 failures", 5}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_shared<ScriptedCore>();
        // Up to 10 tries for the package, but 5 for its task, so the task limit is the one reached
        // first.
        AutoSendPass p(&gates.dm(), scripted, 10, 5);
        const QString g = GateOfThree(QStringLiteral("task%1").arg(n++));
        const QStringList waiting = gates.Waiting(g);
        for (int i = 0; i < c.failures; ++i)
            scripted->FailTasks({1150});

        for (int i = 1; i <= c.failures; ++i) {
            EXPECT_EQ(kAutoSendAgain, p.Run());
            // The package stays pending through the fourth failure. The fifth lets go of it and
            // sets the failure count back to 0.
            EXPECT_EQ(i < 5 ? "pkg1" : "", p.PendingPackage());
            EXPECT_EQ(i < 5 ? i : 0, p.TaskFailures());
            EXPECT_EQ(0, RowCount(g));
            gates.Detect(g);
            EXPECT_EQ(waiting, gates.Waiting(g)) << "waiting meanwhile, once";
        }
        const QString log = gates.GateLog(g);
        EXPECT_EQ(c.failures, log.count("Create new task for package:pkg1 failed:1150"));
        if (c.failures < 5) {
            EXPECT_EQ(kAutoSendSent, p.Run());
            EXPECT_EQ(0, p.TaskFailures());
            EXPECT_EQ(kAutoSendNothing, p.Run());
            EXPECT_EQ(1u, scripted->Packages().size());
            // Every try names pkg1: after 4 failures there are five equal calls, the last of them
            // successful.
            EXPECT_EQ(QStringList(QVector<QString>(c.failures + 1, g + "|pkg1|1").toList()), scripted->TaskCalls());
            QList<TGFile*> rows = gates.Rows(g);
            EXPECT_EQ(3, rows.size());
            for (const TGFile* r : rows)
                EXPECT_EQ("task-pkg1", r->taskID);
            qDeleteAll(rows);
            EXPECT_TRUE(gates.Waiting(g).isEmpty());
            EXPECT_EQ(0, log.count("No task for package:"));
            continue;
        }
        EXPECT_EQ(1, log.count("[FileAutoSend] No task for package:pkg1 after 5 tries; its entries wait for the next "
                               "session"));
        EXPECT_EQ(waiting, gates.Waiting(g));
        // The entries are still in the waiting list, yet this sender passes them over, so it does
        // not start again with a new package.
        EXPECT_EQ(kAutoSendNothing, p.Run()) << "held for the next session";
        // A file that comes meanwhile still goes, alone.
        WriteFile(g + "/late", "3");
        gates.Detect(g);
        EXPECT_EQ(kAutoSendSent, p.Run());
        // One file only: the held entries must not slip into the batch of the late one.
        EXPECT_EQ(scripted->Packages().back().files.size(), 1);
        EXPECT_EQ(scripted->Packages().back().files.first().absPath, g + "/late");
        // The next session's sender takes them.
        AutoSendPass next(&gates.dm(), scripted, 10, 5);
        // The hold belongs to the sender object and not to the queue, so a new sender on the same
        // registry is free to take the three entries.
        EXPECT_EQ(kAutoSendSent, next.Run());
        // The package given up, the one for the late file and the one made by the new sender.
        EXPECT_EQ(3u, scripted->Packages().size());
        EXPECT_TRUE(gates.Waiting(g).isEmpty());
        // Three rows from the new sender's package and one for the late file; the package given up
        // left none.
        EXPECT_EQ(4, RowCount(g));
    }
}

// A package whose file list cannot be read has no rows or task yet. It is kept as pending and
// asked again, since a new package per pass would leave many unused ones on the server.
TEST_F(Pass, OrphanPackageIsRetriedThenAbandoned)
{
    const QString g = gates.AddGate("orphan");
    WriteFile(g + "/f", "x");
    gates.Detect(g);
    core->FailFileLists({1150, 1150, 1150});
    // Three attempts for one package (the fixture's limit), then a new one.
    EXPECT_EQ(kAutoSendAgain, pass.Run());
    EXPECT_EQ("pkg1", pass.PendingPackage());
    EXPECT_EQ(kAutoSendAgain, pass.Run());
    EXPECT_EQ(kAutoSendAgain, pass.Run());
    // The third failure reaches the fixture's limit: the package is dropped, but its entry stays
    // queued and the pass still asks to be run again.
    EXPECT_EQ("", pass.PendingPackage());
    EXPECT_EQ(1u, core->Packages().size());
    EXPECT_EQ(core->FileListCalls(), (QStringList{"pkg1", "pkg1", "pkg1"}));
    EXPECT_TRUE(gates.GateLog(g).contains("[FileAutoSend] Abandoned package:pkg1"));
    // The scripted failures are used up, so a second package is made and gets the only task; pkg1
    // never had one.
    EXPECT_EQ(kAutoSendSent, pass.Run());
    EXPECT_EQ(2u, core->Packages().size());
    EXPECT_EQ(core->TaskCalls(), QStringList{g + "|pkg2|1"});
}

// A pending package describes its files as they were when it was made. Once a waiting entry
// differs from that, asking again would send outdated sizes, so the remaining tries are not used.
TEST_F(Pass, OrphanWhoseEntriesChangedIsAbandonedAtOnce)
{
    const QString g = gates.AddGate("changed");
    WriteFile(g + "/f", "x");
    gates.Detect(g);
    core->FailFileLists({1150});
    EXPECT_EQ(kAutoSendAgain, pass.Run());
    WriteFile(g + "/f", "longer now");
    gates.Detect(g);  // the waiting entry takes the new size
    // Given up in the same pass, which makes a package of the file as it
    // is now.
    EXPECT_EQ(kAutoSendSent, pass.Run());
    EXPECT_TRUE(gates.GateLog(g).contains("[FileAutoSend] Abandoned package:pkg1"));
    EXPECT_EQ(core->TaskCalls(), QStringList{g + "|pkg2|1"});
    // pkg1 is asked for its list once only; the second pass sees the changed entry before it would
    // ask again.
    EXPECT_EQ(core->FileListCalls(), (QStringList{"pkg1", "pkg2"}));
}

// The first gate comes first in the order but has nothing that can be sent at once. The pass must
// go on to the second gate and not stop at it.
TEST_F(Pass, HeadOfLineDoesNotBlockTheGatesBehind)
{
    struct Case {
        const char* name;
        std::function<void(const QString& first)> make;
        int secondResult;       // the next pass, with only the first gate's entry left
        int firstStillWaiting;  // entries of the first gate after it
    };
    const Case cases[] = {
        {"only an empty folder", [](const QString& g) { MakeDir(g + "/empty"); }, kAutoSendNothing, 1},
        {"only a missing file", [](const QString& g) { WriteFile(g + "/gone", "x"); }, kAutoSendNothing, 1},
        {"only a growing file: sent once its size held for a pass",
         [](const QString& g) { WriteFile(g + "/growing", "x"); }, kAutoSendSent, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A registry per case: entries that earlier cases leave waiting would otherwise take part
        // in the later ones.
        GateSetup local;
        auto scripted = std::make_shared<ScriptedCore>();
        AutoSendPass p(&local.dm(), scripted);
        const QString first = local.AddGate(QStringLiteral("first%1").arg(n));
        const QString second = local.AddGate(QStringLiteral("second%1").arg(n++));
        c.make(first);
        local.Detect(first);
        // Removed only after Detect, so the queue holds an entry that is no longer on disk.
        if (QFile::exists(first + "/gone"))
            QFile::remove(first + "/gone");
        // The queue knows a size of 1 byte while the disk now has 5, which to the pass looks like
        // a file still being written.
        if (QFile::exists(first + "/growing"))
            WriteFile(first + "/growing", "grown");
        WriteFile(second + "/waiting", "y");
        local.Detect(second);

        EXPECT_EQ(kAutoSendSent, p.Run());
        ASSERT_EQ(1u, scripted->Packages().size());
        EXPECT_EQ(scripted->PackagedPaths(), QStringList{second + "/waiting"});
        // The first pass noted the 5 bytes of the growing file; now they are unchanged, so it is
        // sent. The folder and the missing file remain unsendable.
        EXPECT_EQ(c.secondResult, p.Run());
        EXPECT_EQ(c.firstStillWaiting, local.Waiting(first).size());
    }
}

// A file is sent only when its size equals the one seen last. Here f was queued with 1 byte, the
// first pass finds 2 and the second 3, so the third is the first to find no change.
TEST_F(Pass, GrowingFileGoesOnceItsSizeSettled)
{
    const QString g = gates.AddGate("growing");
    WriteFile(g + "/f", "1");
    WriteFile(g + "/other", "steady");
    gates.Detect(g);
    WriteFile(g + "/f", "12");
    EXPECT_EQ(kAutoSendSent, pass.Run()) << "the gate's other file goes";
    EXPECT_EQ(core->PackagedPaths(), QStringList{g + "/other"});
    WriteFile(g + "/f", "123");
    EXPECT_EQ(kAutoSendAgain, pass.Run()) << "still changing: look again soon";
    EXPECT_EQ(1u, core->Packages().size());
    // Nobody refreshed it from outside: two passes agreeing is enough.
    EXPECT_EQ(kAutoSendSent, pass.Run());
    EXPECT_EQ(core->PackagedPaths(), (QStringList{g + "/other", g + "/f"}));
    QList<TGFile*> rows = gates.Rows(g);
    ASSERT_EQ(2, rows.size());
    for (const TGFile* r : rows) {
        if (r->tgfpath_Abs != g + "/f")
            continue;
        // The row must hold the size and time of the file as sent, 3 bytes, and not the 1 byte it
        // had when detected.
        EXPECT_EQ(3u, r->tgfsize);
        EXPECT_EQ(QFileInfo(g + "/f").lastModified().toMSecsSinceEpoch(), r->lastModifiedTime);
    }
    qDeleteAll(rows);
}

// A path below gate of exactly bytes UTF-8 bytes (components of at most
// 200 bytes; the first ones use a two-byte letter).
QString PathOfBytes(const QString& gate, int bytes)
{
    QString path = gate;
    // Stops once 201 bytes or fewer are missing, which the last line can fill with one slash and a
    // name of up to 200.
    while (bytes - path.toUtf8().size() > 201) {
        const int room = bytes - path.toUtf8().size() - 1;
        // 100 two-byte letters make a name of 200 bytes. Otherwise at least 10 bytes are left
        // over, so the last name never becomes empty. From a gate of 50 bytes to 511: 201 more
        // give 251, another 201 give 452, and a slash with 58 letters n fills the rest.
        path += "/" + (room > 400 ? QString(100, QChar(0x00e9)) : QString(qMin(200, room - 10), 'd'));
    }
    return path + "/" + QString(bytes - path.toUtf8().size() - 1, 'n');
}

// The limit is 511 bytes of UTF-8, and a folder counts with a slash at its end, hence one byte
// less for it. Two-byte letters in the longer paths tell a count of bytes from a count of
// characters.
TEST_F(Pass, PathsTooLongForTheLibraryAreLeftOutAndLogged)
{
    struct Case {
        const char* name;
        int bytes;
        bool folder;
        bool packaged;
    };
    const Case cases[] = {
        {"file of 511 bytes", 511, false, true},
        {"file of 512 bytes", 512, false, false},
        {"file of 700 bytes", 700, false, false},
        {"empty folder of 510 bytes (511 with its slash)", 510, true, true},
        {"empty folder of 511 bytes", 511, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString g = gates.AddGate(QStringLiteral("long%1").arg(n++));
        const QString path = PathOfBytes(g, c.bytes);
        ASSERT_EQ(c.bytes, path.toUtf8().size());
        if (c.folder)
            MakeDir(path);
        else
            WriteFile(path, "x");
        // Gives the batch content in the folder cases, and shows that a path left out does not
        // hold back its neighbours.
        WriteFile(g + "/short", "y");
        gates.Detect(g);
        // The folders made on the way to the long path are not entries, as each has something in
        // it.
        ASSERT_EQ(2, gates.Waiting(g).size());

        ASSERT_EQ(kAutoSendSent, pass.Run());
        const QStringList packaged = core->PackagedPaths();
        EXPECT_EQ(c.packaged, packaged.contains(path));
        EXPECT_TRUE(packaged.contains(g + "/short"));
        EXPECT_EQ(kAutoSendNothing, pass.Run());
        const QString log = gates.GateLog(g);
        // Two passes have met the long path by now, but only the first may log it; otherwise the
        // log would grow with each pass.
        EXPECT_EQ(c.packaged ? 0 : 1, log.count("left out of packages:" + path)) << "said once";
        EXPECT_EQ(c.packaged ? 0 : 1, gates.Waiting(g).size()) << "it stays waiting, never sent";
    }
}

// The file was queued before the gate was stopped, and stopping must not take it out of the queue.
TEST_F(Pass, StoppedGateStillSendsWhatWaits)
{
    const QString g = gates.AddGate("stopped");
    WriteFile(g + "/f", "x");
    gates.Detect(g);
    ASSERT_TRUE(gates.dm().StopDispatchGate(g));
    EXPECT_EQ(kAutoSendSent, pass.Run());
}

// Both files would fit in one batch, but a package belongs to a single gate, so two passes are
// needed. B was added after A and goes first because it was moved to the front.
TEST_F(Pass, PriorityOrderOnePackagePerPass)
{
    const QString a = gates.AddGate("A");
    const QString b = gates.AddGate("B");
    WriteFile(a + "/a", "1");
    WriteFile(b + "/b", "2");
    gates.Detect(b);
    gates.Detect(a);
    ASSERT_TRUE(gates.dm().MoveDispatchGate2Begin(b));
    EXPECT_EQ(kAutoSendSent, pass.Run());
    EXPECT_EQ(kAutoSendSent, pass.Run());
    EXPECT_EQ(core->PackagedPaths(), (QStringList{b + "/b", a + "/a"}));
}

// A pkgSize past the signed range survives the settings file and the
// registry as it is, and still closes a package at its value.
TEST_F(Pass, PkgSizeIsUnsignedThroughSettingsFileAndRegistry)
{
    // This is 2 to the power of 63, the first value that turns negative when read as a signed
    // 64-bit number.
    const quint64 huge = 0x8000000000000000ULL;
    const QString g = gates.root() + "/unsigned";
    QDir().mkpath(GateConfigDir(g));
    TGBase written;
    written.tgPath = g;
    written.ownerID = "u1";
    written.pkgSize = huge;
    // The gate is set up by hand so that the value takes the whole way: written to the settings
    // file, read back, then given to the registry.
    ASSERT_TRUE(WriteTGBaseFile(g, written));
    TGBase read;
    ASSERT_TRUE(ReadTGBaseFile(g, "u1", read));
    EXPECT_EQ(huge, read.pkgSize);
    ASSERT_TRUE(gates.dm().AppendDispatchGate(read, TG_UPLOADED_KEEP, 1));
    RealTimeGate reported;
    ASSERT_TRUE(gates.dm().GetDispatchGateInfo(g, reported));
    EXPECT_EQ(huge, reported.pkgSize);
    // Three files of 1,000,000,000 bytes are far below the limit, so they must share one package.
    // Read as negative, the limit would count as reached by the first.
    for (int i = 0; i < 3; ++i)
        MakeSparseFile(g + QStringLiteral("/big%1").arg(i), 1000 * kMB);
    gates.Detect(g);
    ASSERT_EQ(kAutoSendSent, pass.Run());
    EXPECT_EQ(3, core->Packages().back().files.size()) << "a signed view would have closed at the first file";
}

// 0x7fffffffffffffff plus 2 is 0x8000000000000001, which fits only an unsigned sum. The null
// pointer is passed over and the folder adds nothing.
TEST(CountFileEntSize, SumsSizesSkipsNullAndDoesNotOverflowSigned)
{
    DispatchLiveFile a, b, folder;
    a.size = 0x7fffffffffffffffULL;
    b.size = 2;
    folder.type = TG_ENTRY_FOLDER;
    EXPECT_EQ(0x8000000000000001ULL, AutoSendPass::CountFileEntSize({&a, nullptr, &b, &folder}));
}

} // namespace
