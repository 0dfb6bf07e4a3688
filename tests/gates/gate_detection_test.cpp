/*
 * Exercises DataManager's in-memory bookkeeping for gates: the watched paths, the two queues of
 * changed folders and files, and the detection of new files. Detection takes a folder listing from
 * GetFilesInDir and hands it to FindAndAddNewDispatchFile, which weighs it against the uploaded
 * rows stored through InsertLocalTGFile and the files already waiting in the gate. Files that pass
 * become waiting files, so a later pass over the same folder does not return them again. A gate
 * has to be registered with AppendDispatchGate first; once it is removed, a listing of it yields
 * nothing. Some tests run passes beside other threads, because the queues, rows and waiting files
 * are shared state.
 */
#include "DataManager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "GateFiles.h"
#include "TGFileDao.h"
#include "GateTestSupport.h"

namespace {

// Signals of the watched-path operations, as the watcher would get them.
struct WatchSignals {
    // The direct connections run the lambdas inside the emitting call, so the lists are filled
    // when that call returns and no event loop is needed. The lambdas capture this, so the object
    // has to stay where it was built.
    explicit WatchSignals(DataManager& dm)
    {
        QObject::connect(&dm, &DataManager::req_AddWatchFiles, &context,
                         [this](const QStringList& l) { added.append(l); }, Qt::DirectConnection);
        QObject::connect(&dm, &DataManager::req_RemoveWatchFiles, &context,
                         [this](const QStringList& l) { removed.append(l); }, Qt::DirectConnection);
    }
    // Receiver of both connections: its destruction cuts them, so a DataManager that outlives this
    // struct cannot call into dead lists.
    QObject context;
    QList<QStringList> added;
    QList<QStringList> removed;
};

TEST(WatchedPaths, OnlyDifferencesReachTheWatcher)
{
    DataManager dm(nullptr);
    WatchSignals s(dm);
    dm.AddWatchFile("/g");
    dm.AddWatchFile("/g");
    // One call gives at most one signal. "/g" is already watched and "/g/a" is listed twice, so
    // the signal carries just "/g/a" and "/g2", in listing order.
    dm.AddWatchFiles(QStringList{"/g", "/g/a", "/g2", "/g/a"});
    EXPECT_EQ(s.added, (QList<QStringList>{{"/g"}, {"/g/a", "/g2"}}));
    dm.RemoveWatchFile("/nothing");
    EXPECT_TRUE(s.removed.isEmpty());
    dm.AddWatchFiles(QStringList{"/g/b/c"});
    // Takes the gate folder itself and what lies below it. "/g2" merely starts with the same
    // characters and has to stay watched.
    dm.RemoveTGWatchQueue("/g");
    EXPECT_EQ(s.removed, (QList<QStringList>{{"/g", "/g/a", "/g/b/c"}}));
    EXPECT_EQ(dm.WatchedPaths(), QStringList{"/g2"});
    // Nothing is left under "/g", so this emits no signal. The doubled "/g2" below is then
    // reported once, which brings the removal signals to two.
    dm.RemoveTGWatchQueue("/g");
    dm.RemoveWatchFiles(QStringList{"/g2", "/g2"});
    EXPECT_EQ(s.removed.size(), 2);
    EXPECT_EQ(s.removed.last(), QStringList{"/g2"});
}

TEST(WatchedPaths, WithinDepth)
{
    // Depth counts the parts below "/g", and 0 means no limit. "/g/a//f" has the parts "a", "" and
    // "f", so it is selected at depth 3 but not at 2, although "/g/a/f" is. The repeated "/g/f" is
    // watched once.
    const QStringList paths{"/g/f", "/g/a/f", "/g/a/b/c", "/g/a/b/c/d", "/other/f", "/g2/f", "/g/a//f", "/g/f"};
    const struct {
        int depth;
        QStringList selected;
    } cases[] = {
        {0, {"/g/f", "/g/a/f", "/g/a/b/c", "/g/a/b/c/d", "/g/a//f"}},
        {1, {"/g/f"}},
        {2, {"/g/f", "/g/a/f"}},
        {3, {"/g/f", "/g/a/f", "/g/a/b/c", "/g/a//f"}},
    };
    for (const auto& c : cases) {
        // A new manager for each depth: paths still watched from the previous case would count as
        // known and not be signalled.
        DataManager dm(nullptr);
        WatchSignals s(dm);
        dm.AddWatchFiles("/g", c.depth, paths);
        EXPECT_EQ(dm.WatchedPaths(), c.selected) << "depth " << c.depth;
        EXPECT_EQ(s.added.size(), 1) << "depth " << c.depth;
    }
    DataManager dm(nullptr);
    WatchSignals s(dm);
    dm.AddWatchFiles("/g/", 0, QStringList{"/other/x"});
    EXPECT_TRUE(s.added.isEmpty()) << "nothing selected, nothing emitted";
}

TEST(ChangeQueues, FrontStaysUntilRemoved)
{
    DataManager dm(nullptr);
    EXPECT_EQ(dm.GetFrontChangedDir(), QString());
    // The second "/g" and the later "/g/a" are dropped as duplicates, which leaves "/g", "/g/a",
    // "/g2".
    dm.AddChangedDirs(QStringList{"/g", "/g/a", "/g2", "/g"});
    dm.AddChangedDir("/g/a");
    EXPECT_EQ(dm.GetFrontChangedDir(), "/g");
    // Reading the front does not consume it. A caller that never removes the path would get the
    // same one for ever.
    EXPECT_EQ(dm.GetFrontChangedDir(), "/g");
    dm.RemoveChangedDir("/g");
    EXPECT_EQ(dm.GetFrontChangedDir(), "/g/a");
    // A removed path may be queued again and joins at the end: the queue is now "/g/a", "/g2",
    // "/g". Taking out "/g/a", with an unknown path beside it, brings "/g2" to the front.
    dm.AddChangedDir("/g");
    dm.RemoveChangedDirs(QStringList{"/g/a", "/nothing"});
    EXPECT_EQ(dm.GetFrontChangedDir(), "/g2");

    dm.AddChangedFile("/g/x");
    dm.AddChangedFile("/g2/y");
    dm.AddChangedFile("/g/x");
    EXPECT_EQ(dm.GetFrontChangedFile(), "/g/x");
    // One call clears the gate from both queues: "/g/x" leaves the files and the requeued "/g"
    // leaves the folders.
    dm.RemoveTGChangedQueue("/g");
    EXPECT_EQ(dm.GetFrontChangedFile(), "/g2/y");
    EXPECT_EQ(dm.GetFrontChangedDir(), "/g2");
    dm.RemoveChangedFiles(QStringList{"/g2/y"});
    // Removing a path that is already gone is harmless, and an empty queue answers with an empty
    // string.
    dm.RemoveChangedFile("/g2/y");
    EXPECT_EQ(dm.GetFrontChangedFile(), QString());
    dm.RemoveTGChangedQueue("/g2");
    EXPECT_EQ(dm.GetFrontChangedDir(), QString());
}

TEST(ChangeQueues, ANestedGateKeepsItsQueuedPaths)
{
    QTemporaryDir tmp;
    const QString outer = tmp.path() + "/g", inner = tmp.path() + "/g/in";
    MakeDir(GateConfigDir(inner));
    DataManager dm(nullptr);
    TGBase b;
    b.tgPath = outer;
    ASSERT_TRUE(dm.AppendDispatchGate(b, 1, 1));
    b.tgPath = inner;
    ASSERT_TRUE(dm.AppendDispatchGate(b, 1, 1));
    // "/g/in2/c" shares its first characters with the inner gate "/g/in" but belongs to the outer
    // one, so it must go with the outer gate's paths. A plain prefix comparison would wrongly keep
    // it.
    const QStringList paths{outer, outer + "/a", inner, inner + "/b", outer + "/in2/c"};
    dm.AddWatchFiles(paths);
    dm.AddChangedDirs(paths);
    for (const QString& p : paths)
        dm.AddChangedFile(p);
    dm.RemoveTGWatchQueue(outer);
    dm.RemoveTGChangedQueue(outer);
    EXPECT_EQ(dm.WatchedPaths(), (QStringList{inner, inner + "/b"}));
    EXPECT_EQ(dm.GetFrontChangedDir(), inner);
    EXPECT_EQ(dm.GetFrontChangedFile(), inner);
    // Once the inner gate is gone too, its paths are the outer one's.
    dm.RemoveDispatchGate(inner);
    dm.RemoveTGWatchQueue(outer);
    EXPECT_TRUE(dm.WatchedPaths().isEmpty());
}

// New-file detection on a real gate folder.
class Detection : public ::testing::Test {
public:
    void SetUp() override
    {
        gate = tmp.path() + "/gate";
        MakeDir(GateConfigDir(gate));
        TGBase b;
        b.tgPath = gate;
        b.ownerID = "u1";
        ASSERT_TRUE(dm.AppendDispatchGate(b, 1, 1));
    }
    // Lists the gate by name and compares that listing at once. The flag is only ever raised, so
    // callers reset it between passes when they want the answer for one pass.
    QList<DispatchLiveFile> Pass(bool* again, bool showHidden = false)
    {
        QList<QFileInfo> entries;
        GetFilesInDir(gate, 0, showHidden, entries);
        return dm.FindAndAddNewDispatchFile(gate, entries, again);
    }
    // Renders an entry as path:type:size in the order returned: "a.txt:1:3" is a file of three
    // bytes, "empty:0:0" an empty folder.
    static QStringList Names(const QList<DispatchLiveFile>& files, const QString& base)
    {
        QStringList out;
        for (const DispatchLiveFile& f : files)
            out.append(QDir(base).relativeFilePath(f.path) + ":" + QString::number(f.type) + ":" + QString::number(f.size));
        return out;
    }
    // Stores the row of a finished upload. The size comes from the caller and not from the disk,
    // so a test can make the two differ. The row list points at a local object that is valid only
    // during the call.
    void Uploaded(const QString& rel, quint64 size, qint32 type = 1)
    {
        TGFile f;
        f.tgfid = rel;
        f.tgfpath_Abs = gate + "/" + rel;
        f.tgftype = type;
        f.tgfsize = size;
        f.lastModifiedTime = 1;  // never compared
        f.tgfstate = TG_FILE_SUCCESS;
        f.tgPath = gate;
        QList<TGFile*> rows{&f};
        ASSERT_TRUE(dm.InsertLocalTGFile(gate, &rows));
    }

    // Declared before the manager and so destroyed after it: the folder is still there while the
    // manager goes away.
    QTemporaryDir tmp;
    QString gate;
    DataManager dm{nullptr};
};

TEST_F(Detection, Table)
{
    const struct {
        const char* name;
        // Gets the fixture as an argument because the loop points its gate member at a new folder
        // for each case.
        std::function<void(Detection&)> arrange;
        bool showHidden;
        QStringList added;
        // Expected value of the flag that asks for another pass. It is raised when something was
        // added, and also when a listed file could not be read, even though nothing was added
        // then.
        bool again;
    } cases[] = {
        {"new file and an empty folder",
         [](Detection& d) {
             WriteFile(d.gate + "/a.txt", "abc");
             MakeDir(d.gate + "/empty");
         },
         false, {"a.txt:1:3", "empty:0:0"}, true},
        {"a folder with only .DS_Store is an empty folder; .DS_Store never a file",
         [](Detection& d) { WriteFile(d.gate + "/mac/.DS_Store", "x"); },
         true, {"mac:0:0"}, true},
        {"a folder with content is not itself an entry",
         [](Detection& d) { WriteFile(d.gate + "/full/f.txt", "12"); },
         false, {"full/f.txt:1:2"}, true},
        {"uploaded with the same size is not taken again",
         [](Detection& d) {
             WriteFile(d.gate + "/sent.txt", "1234");
             d.Uploaded("sent.txt", 4);
         },
         false, {}, false},
        {"an uploaded empty folder is not taken again",
         [](Detection& d) {
             MakeDir(d.gate + "/e");
             d.Uploaded("e", 0, 0);
         },
         false, {}, false},
        {"uploaded, then changed in size: taken again",
         [](Detection& d) {
             // The row says 4 bytes and the disk has 5, so the row does not cover the file and it
             // is taken with its present size.
             WriteFile(d.gate + "/grown.txt", "12345");
             d.Uploaded("grown.txt", 4);
         },
         false, {"grown.txt:1:5"}, true},
        {"a file that vanishes before its size is read",
         [](Detection& d) { WriteFile(d.gate + "/soon-gone.txt", "1"); },
         false, {}, true},
        {"hidden .DS_Store in the gate folder",
         [](Detection& d) { WriteFile(d.gate + "/.DS_Store", "x"); },
         true, {}, false},
    };
    for (const auto& c : cases) {
        // Each case has its own folder and registration, so rows and waiting files of one case
        // cannot hide the entries of the next.
        QTemporaryDir fresh;
        gate = fresh.path() + "/gate";
        MakeDir(GateConfigDir(gate));
        TGBase b;
        b.tgPath = gate;
        ASSERT_TRUE(dm.AppendDispatchGate(b, 1, 1));
        c.arrange(*this);
        QList<QFileInfo> entries;
        GetFilesInDir(gate, 0, c.showHidden, entries);
        // The file has to go after the listing and before the comparison; removed any earlier, it
        // would not be listed and the flag would stay false.
        if (QString(c.name).contains("vanishes"))
            QFile::remove(gate + "/soon-gone.txt");
        bool again = false;
        const QList<DispatchLiveFile> added = dm.FindAndAddNewDispatchFile(gate, entries, &again);
        EXPECT_EQ(Names(added, gate), c.added) << c.name;
        EXPECT_EQ(again, c.again) << c.name;
        for (const DispatchLiveFile& f : added)
            EXPECT_EQ(f.tgPath, gate) << c.name;
        dm.RemoveDispatchGate(gate);
    }
}

TEST_F(Detection, AWaitingFileIsNotAddedTwiceAndTakesItsNewSize)
{
    WriteFile(gate + "/a.txt", "1");
    WriteFile(gate + "/b.txt", "22");
    bool again = false;
    EXPECT_EQ(Names(Pass(&again), gate), (QStringList{"a.txt:1:1", "b.txt:1:2"}));
    // "a.txt" grows from 1 to 4 bytes while it waits. The next pass does not return it again but
    // updates the waiting entry, so it shows up as "a.txt:1:4" below.
    WriteFile(gate + "/a.txt", "1111");
    WriteFile(gate + "/c.txt", "3");
    again = false;
    EXPECT_EQ(Names(Pass(&again), gate), QStringList{"c.txt:1:1"});
    EXPECT_TRUE(again);
    again = false;
    EXPECT_TRUE(Pass(&again).isEmpty());
    EXPECT_FALSE(again);
    // The flag is optional: a null pointer is accepted.
    EXPECT_TRUE(Pass(nullptr).isEmpty());
    const QList<DispatchLiveFile> waiting = dm.GetDispatchLiveFiles(gate);
    EXPECT_EQ(Names(waiting, gate), (QStringList{"a.txt:1:4", "b.txt:1:2", "c.txt:1:1"}));
    EXPECT_GT(waiting[0].lastModifiedTime, 0);
    // The lookup wants the gate's own path; a path inside the gate finds nothing.
    EXPECT_TRUE(dm.GetDispatchLiveFiles(gate + "/a.txt").isEmpty());
}

TEST_F(Detection, ManyThreadsAtOnce)
{
    // Only five distinct paths come out of i % 5, each written ten times, so five files are the
    // total that may ever be added.
    for (int i = 0; i < 50; ++i)
        WriteFile(gate + QStringLiteral("/d%1/f.txt").arg(i % 5), QByteArray(i, 'x'));
    std::vector<std::thread> threads;
    std::atomic<int> added{0};
    for (int t = 0; t < 3; ++t) {
        // Three threads list and compare the same folder. Checking for a waiting file and adding
        // it has to be one step under the manager's locking, or two threads would both take a file
        // and the sum would pass 5.
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                bool again = false;
                added += Pass(&again).size();
            }
        });
    }
    // Runs the queue, lookup and reordering calls against the passes, so that they contend for the
    // same state.
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            dm.AddChangedDir(gate + QStringLiteral("/d%1").arg(i % 5));
            dm.AddWatchFile(gate + QStringLiteral("/d%1/f.txt").arg(i % 5));
            dm.GetFrontChangedDir();
            dm.FindTGPath(gate + "/d1/f.txt");
            dm.MoveDispatchGate2End(gate);
            dm.GetDispatchLiveFiles(gate);
            if (i % 10 == 0)
                dm.RemoveTGChangedQueue(gate);
        }
    });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(added.load(), 5) << "each file is taken once";
    EXPECT_EQ(dm.GetDispatchLiveFiles(gate).size(), 5);
}

TEST_F(Detection, EveryRowDropsOneEntryOfItsValues)
{
    // The same file listed three times: each tg_file row of it drops one
    // entry, in listing order; the rest are added (within one pass entries
    // are checked against the files waiting before it, not each other).
    WriteFile(gate + "/a.txt", "12");
    // With one row for "a.txt", one of the three entries is dropped and 3 - 1 = 2 are added.
    const QList<QFileInfo> thrice{QFileInfo(gate + "/a.txt"), QFileInfo(gate + "/a.txt"), QFileInfo(gate + "/a.txt")};
    Uploaded("a.txt", 2);
    bool again = false;
    EXPECT_EQ(dm.FindAndAddNewDispatchFile(gate, thrice, &again).size(), 2);

    TGBase b;
    b.tgPath = gate;
    // Removing the gate forgets its waiting files but not its stored rows. With the second row
    // there are two, so 3 - 2 = 1 entry is added.
    dm.RemoveDispatchGate(gate);  // no waiting files any more
    ASSERT_TRUE(dm.AppendDispatchGate(b, 1, 1));
    TGFile second;
    second.tgfid = "second row";
    second.tgfpath_Abs = gate + "/a.txt";
    second.tgfsize = 2;
    second.tgPath = gate;
    QList<TGFile*> rows{&second};
    ASSERT_TRUE(dm.InsertLocalTGFile(gate, &rows));
    EXPECT_EQ(dm.FindAndAddNewDispatchFile(gate, thrice, &again).size(), 1);
}

// The gate thread moves uploaded files into "Sent" and only then deletes
// their rows, while the sync thread checks a listing made before the moves
// against the rows: a file that has left its place is never a new file,
// whenever its row went.
TEST_F(Detection, FilesMovedIntoSentWhileAPassRunsAreNeverNew)
{
    // Enough files that the passes below can overlap the moves.
    const int files = 2000;
    for (int i = 0; i < files; ++i) {
        const QString rel = QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        WriteFile(gate + "/" + rel, "4096");
        Uploaded(rel, 4);
    }
    MakeDir(gate + "/Sent");
    QList<QFileInfo> listed;
    GetFilesInDir(gate, 0, false, listed);
    ASSERT_EQ(listed.size(), files);
    std::atomic<bool> moved{false};
    std::thread mover([&] {
        for (int i = 0; i < files; ++i) {
            const QString rel = QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
            // The rename comes before the row is deleted. Once the row is gone, the old listing
            // names a file without a row, which looks just like a new one; only its absence from
            // the old place tells them apart.
            EXPECT_TRUE(QFile::rename(gate + "/" + rel, gate + "/Sent/" + rel));
            dm.DeleteLocalTGFile(gate, rel);
        }
        moved = true;
    });
    QStringList taken;
    int passes = 0;
    // The second condition forces at least one pass even if the mover has finished before the loop
    // starts.
    while (!moved || passes == 0) {
        bool again = false;
        for (const DispatchLiveFile& f : dm.FindAndAddNewDispatchFile(gate, listed, &again))
            taken.append(f.path);
        ++passes;
    }
    mover.join();
    EXPECT_TRUE(taken.isEmpty()) << taken.size() << " moved files taken for new ones in " << passes
                                 << " passes, first " << taken.value(0).toStdString();
    EXPECT_TRUE(dm.GetDispatchLiveFiles(gate).isEmpty());
}

// An empty gate has nothing to add, yet a flag that was already set stays set, so one variable can
// collect the answer over several passes.
TEST_F(Detection, TheAgainFlagIsNeverCleared)
{
    bool again = true;
    EXPECT_TRUE(Pass(&again).isEmpty());
    EXPECT_TRUE(again);
}

TEST_F(Detection, AGateThatWentTakesNothing)
{
    WriteFile(gate + "/a.txt", "1");
    QList<QFileInfo> entries;
    GetFilesInDir(gate, 0, false, entries);
    // The gate goes between listing and comparison: the stale listing must neither add files nor
    // ask for another pass.
    dm.RemoveDispatchGate(gate);
    bool again = false;
    EXPECT_TRUE(dm.FindAndAddNewDispatchFile(gate, entries, &again).isEmpty());
    EXPECT_FALSE(again);
}

TEST_F(Detection, ANestedGateKeepsItsOwnFiles)
{
    WriteFile(gate + "/outer.txt", "1");
    // The presence of this base file makes "inner" a gate of its own, whatever it contains and
    // without being registered here, so the listing of the outer gate leaves the folder out.
    WriteFile(gate + "/inner/.tg/tgbase.dat", "x");
    WriteFile(gate + "/inner/in.txt", "1");
    bool again = false;
    EXPECT_EQ(Names(Pass(&again), gate), QStringList{"outer.txt:1:1"});
}

} // namespace
