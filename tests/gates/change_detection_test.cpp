// Change detection on real gate folders: the sync thread's passes, the
// folder watcher with its rescan, and both threads' lifetimes.
#include "FileAutoSync.h"
#include "FileAutoWatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>

#include <fcntl.h>
#include <unistd.h>

#include "DataManager.h"
#include "GateFiles.h"
#include "TGBaseFile.h"
#include "GateTestSupport.h"

// Readable test failures.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Runs the calling thread's event loop (the rescan timer lives there) until
// pred holds or the time is up.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

// Makes a change and waits a while for its effect, again and again, until
// the effect shows or the time is up.
bool Retry(const std::function<void()>& change, const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        change();
        if (WaitFor(done, 300))
            return true;
    }
    return false;
}

// Lines of every day log of the gate that contain text.
int LogCount(const QString& gate, const QString& text)
{
    int n = 0;
    const QDir dir(GateLogDir(gate));
    for (const QString& name : dir.entryList(QDir::Files)) {
        const QList<QByteArray> lines = ReadFile(dir.filePath(name)).split('\n');
        for (const QByteArray& l : lines)
            n += QString::fromUtf8(l).contains(text) ? 1 : 0;
    }
    return n;
}

// A file the folder listing shows but whose size cannot be read through its
// path, which is longer than the system allows. Made and removed relative
// to its folder.
class UnreadableFile {
public:
    explicit UnreadableFile(const QString& under)
    {
        m_dir = under;
        while (m_dir.size() < 3900)
            m_dir += "/" + QString(200, 'd');
        QDir().mkpath(m_dir);
        m_dirFd = ::open(QFile::encodeName(m_dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int fd = ::openat(m_dirFd, m_name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            m_made = ::write(fd, "data", 4) == 4;
            ::close(fd);
        }
    }
    ~UnreadableFile()
    {
        if (m_dirFd >= 0) {
            ::unlinkat(m_dirFd, m_name.constData(), 0);
            ::close(m_dirFd);
        }
    }
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;
    bool Made() const { return m_made; }
    QString Path() const { return m_dir + "/" + QString::fromLatin1(m_name); }

private:
    QString m_dir;
    QByteArray m_name = QByteArray(250, 'f');
    int m_dirFd = -1;
    bool m_made = false;
};

class ChangeDetection : public ::testing::Test {
public:
    void SetUp() override
    {
        QObject::connect(&dm, &DataManager::req_autoSendFirstPackage, &context, [this] { ++announced; },
                         Qt::DirectConnection);
    }

    QString MakeGate(const QString& name, int depth = 0)
    {
        TGBase b;
        b.tgPath = tmp.path() + "/" + name;
        b.tgName = name;
        b.ownerID = "u1";
        b.depth = depth;
        b.uploadedOption = 0;
        EXPECT_EQ(CreateTGBaseFile(b.tgPath, b), TGBaseCreateResult::Created);
        EXPECT_TRUE(dm.AppendDispatchGate(b, b.uploadedOption, 1));
        return b.tgPath;
    }

    // A sync object whose thread is stopped: the test runs its passes.
    std::unique_ptr<FileAutoSync> StoppedSync()
    {
        auto sync = std::make_unique<FileAutoSync>(&dm);
        sync->StopThread();
        sync->Wait();
        return sync;
    }

    QStringList Waiting(const QString& gate)
    {
        QStringList out;
        for (const DispatchLiveFile& f : dm.GetDispatchLiveFiles(gate))
            out.append(QDir(gate).relativeFilePath(f.path) + ":" + QString::number(f.type) + ":" +
                       QString::number(f.size));
        return out;
    }

    bool IsWaiting(const QString& gate, const QString& path)
    {
        for (const DispatchLiveFile& f : dm.GetDispatchLiveFiles(gate)) {
            if (f.path == path)
                return true;
        }
        return false;
    }

    QTemporaryDir tmp;
    DataManager dm{nullptr};
    QObject context;
    std::atomic<int> announced{0};
};

// Two queued gates, the first holding a file whose size cannot be read
// beside one that can.
struct StuckGates {
    explicit StuckGates(ChangeDetection& t)
        : stuck(t.MakeGate("stuck")), other(t.MakeGate("other")), bad(stuck)
    {
        WriteFile(stuck + "/fine.txt", "f");
        WriteFile(other + "/o.txt", "o");
        t.dm.AddChangedDirs(QStringList{stuck, other});
    }
    QString stuck;
    QString other;
    UnreadableFile bad;
};

// Passes, run one at a time

TEST_F(ChangeDetection, DeleteAndRenameWhileWaiting)
{
    const QString g = MakeGate("g");
    WriteFile(g + "/a.txt", "aaa");
    WriteFile(g + "/b.txt", "bb");
    WriteFile(g + "/keep.txt", "k");
    auto sync = StoppedSync();
    dm.AddChangedDir(g);
    ASSERT_TRUE(sync->SyncDirChanged());
    EXPECT_EQ(Waiting(g), (QStringList{"a.txt:1:3", "b.txt:1:2", "keep.txt:1:1"}));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(dm.GetFrontChangedDir(), g) << "listed once more after new files";
    EXPECT_TRUE(dm.WatchedPaths().contains(g + "/a.txt"));

    ASSERT_TRUE(sync->SyncDirChanged());
    EXPECT_EQ(dm.GetFrontChangedDir(), QString()) << "nothing new: done";
    EXPECT_EQ(announced, 1);

    QFile::remove(g + "/a.txt");
    QFile::rename(g + "/b.txt", g + "/c.txt");
    dm.AddChangedFile(g + "/a.txt");  // as the watcher reports it
    dm.AddChangedDir(g);
    ASSERT_TRUE(sync->SyncDirChanged());
    EXPECT_EQ(Waiting(g), (QStringList{"keep.txt:1:1", "c.txt:1:2"}));
    EXPECT_EQ(announced, 2) << "the new name is new";
    EXPECT_FALSE(dm.WatchedPaths().contains(g + "/a.txt"));
    EXPECT_FALSE(dm.WatchedPaths().contains(g + "/b.txt"));
    EXPECT_EQ(dm.GetFrontChangedFile(), QString()) << "a removed file leaves the file queue too";
    EXPECT_EQ(LogCount(g, "[FileAutoSync] file is removed:" + g + "/a.txt type:1 size:3"), 1);
    EXPECT_EQ(LogCount(g, "[FileAutoSync] new file:" + g + "/c.txt type:1 size:2"), 1);
    EXPECT_EQ(LogCount(g, "[FileAutoSync] [Sync dir modified(subfile removed/rename, subdir removed/rename)] " + g), 1);
}

TEST_F(ChangeDetection, FilePass)
{
    const QString g = MakeGate("g");
    WriteFile(g + "/grows.txt", "1");
    WriteFile(g + "/goes.txt", "1");
    auto sync = StoppedSync();
    dm.AddChangedDir(g);
    sync->SyncDirChanged();
    sync->SyncDirChanged();
    ASSERT_EQ(announced, 1);

    WriteFile(g + "/grows.txt", "12345");
    QFile::remove(g + "/goes.txt");
    dm.AddChangedFile(g + "/grows.txt");
    dm.AddChangedFile(g + "/goes.txt");
    dm.AddChangedFile(g + "/never-waited.txt");
    EXPECT_FALSE(sync->SyncDirChanged()) << "no folder queued";
    EXPECT_TRUE(sync->SyncFileChanged());
    EXPECT_TRUE(sync->SyncFileChanged());
    EXPECT_TRUE(sync->SyncFileChanged());
    EXPECT_FALSE(sync->SyncFileChanged());
    EXPECT_EQ(Waiting(g), QStringList{"grows.txt:1:5"});
    EXPECT_EQ(announced, 1) << "a refreshed size is no new file";
    EXPECT_EQ(LogCount(g, "[FileAutoSync] [Sync file modified] " + g + "/grows.txt"), 1);
    EXPECT_EQ(LogCount(g, "[FileAutoSync] [Sync file removed/rename] " + g + "/goes.txt"), 1);
    EXPECT_EQ(LogCount(g, "never-waited"), 0);
    EXPECT_FALSE(dm.WatchedPaths().contains(g + "/goes.txt"));
    EXPECT_TRUE(dm.WatchedPaths().contains(g + "/grows.txt"));

    // A file first seen empty wakes the sender once it has content: a pass
    // that saw only empty entries sent nothing and does not look again.
    WriteFile(g + "/late.txt", "");
    dm.AddChangedDir(g);
    sync->SyncDirChanged();
    sync->SyncDirChanged();
    ASSERT_EQ(announced, 2);
    WriteFile(g + "/late.txt", "now");
    dm.AddChangedFile(g + "/late.txt");
    EXPECT_TRUE(sync->SyncFileChanged());
    EXPECT_EQ(announced, 3);
}

TEST_F(ChangeDetection, VanishedGateFilesRemoveTheGate)
{
    const struct {
        const char* removed;
        bool throughFilePass;
    } cases[] = {
        {".tg", false}, {".tg/tgbase.dat", false}, {".tg/tgfile.db", false}, {"", false}, {".tg/tgbase.dat", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.removed) + (c.throughFilePass ? " (file pass)" : ""));
        const QString g = MakeGate(QString("g%1").arg(n++));
        WriteFile(g + "/a.txt", "a");
        auto sync = StoppedSync();
        QStringList removedGates;
        QObject::connect(sync.get(), &FileAutoSync::tgRemoved, &context,
                         [&](const QString& p) { removedGates.append(p); }, Qt::DirectConnection);
        dm.AddWatchFile(g);
        dm.AddChangedDir(g);
        sync->SyncDirChanged();
        ASSERT_TRUE(IsWaiting(g, g + "/a.txt"));

        const QString target = g + "/" + c.removed;
        if (QFileInfo(target).isDir())
            QDir(target).removeRecursively();
        else
            QFile::remove(target);
        if (c.throughFilePass) {
            dm.RemoveChangedDir(g);
            dm.AddChangedFile(g + "/a.txt");
            EXPECT_TRUE(sync->SyncFileChanged());
        } else {
            EXPECT_TRUE(sync->SyncDirChanged());
        }
        RealTimeGate info;
        EXPECT_FALSE(dm.GetDispatchGateInfo(g, info));
        EXPECT_EQ(removedGates, QStringList{g});
        EXPECT_EQ(dm.GetFrontChangedDir(), QString());
        EXPECT_EQ(dm.GetFrontChangedFile(), QString());
        EXPECT_TRUE(dm.WatchedPaths().filter(g).isEmpty());
    }
}

TEST_F(ChangeDetection, RemovedSubFolderTakesItsEntries)
{
    const QString g = MakeGate("g");
    WriteFile(g + "/sub/a.txt", "a");
    WriteFile(g + "/sub/deep/b.txt", "b");
    MakeDir(g + "/sub/empty");
    WriteFile(g + "/other/c.txt", "c");
    MakeDir(g + "/other/empty");
    WriteFile(g + "/top.txt", "t");
    auto sync = StoppedSync();
    dm.AddChangedDir(g);
    sync->SyncDirChanged();
    ASSERT_EQ(Waiting(g).size(), 6);

    // Through the gate folder's pass.
    QDir(g + "/sub").removeRecursively();
    dm.AddChangedDir(g);
    sync->SyncDirChanged();
    EXPECT_EQ(Waiting(g), (QStringList{"top.txt:1:1", "other/c.txt:1:1", "other/empty:0:0"}));

    // A queued folder that is gone takes everything below it at once.
    QDir(g + "/other").removeRecursively();
    dm.AddChangedDir(g + "/other");
    dm.AddChangedFile(g + "/other/c.txt");
    EXPECT_TRUE(sync->SyncDirChanged());
    EXPECT_EQ(Waiting(g), QStringList{"top.txt:1:1"});
    EXPECT_EQ(dm.GetFrontChangedDir(), QString());
    EXPECT_EQ(dm.GetFrontChangedFile(), QString());
    EXPECT_FALSE(dm.WatchedPaths().contains(g + "/other/c.txt"));
    EXPECT_EQ(LogCount(g, "[FileAutoSync] [Sync dir removed] " + g + "/other"), 1);
}

TEST_F(ChangeDetection, DepthOneAddsButDoesNotWatch)
{
    const QString g = MakeGate("g", 1);
    WriteFile(g + "/a.txt", "a");
    WriteFile(g + "/sub/b.txt", "b");
    auto sync = StoppedSync();
    dm.AddChangedDir(g);
    sync->SyncDirChanged();
    EXPECT_EQ(Waiting(g), (QStringList{"a.txt:1:1", "sub/b.txt:1:1"}));
    EXPECT_TRUE(dm.WatchedPaths().contains(g + "/a.txt"));
    EXPECT_FALSE(dm.WatchedPaths().contains(g + "/sub/b.txt"));

    // Its change is seen by the next pass over the folder.
    WriteFile(g + "/sub/b.txt", "bbbb");
    dm.AddChangedDir(g);
    sync->SyncDirChanged();
    EXPECT_EQ(Waiting(g), (QStringList{"a.txt:1:1", "sub/b.txt:1:4"}));
    EXPECT_EQ(announced, 1);
}

TEST_F(ChangeDetection, UnreadableSizeGoesToTheBackThenIsSkippedOnce)
{
    // Stopped before anything is queued: a started thread may run a pass of its own first.
    auto sync = StoppedSync();
    StuckGates gates(*this);
    ASSERT_TRUE(gates.bad.Made());
    const QString& stuck = gates.stuck;
    const QString& other = gates.other;

    sync->SyncDirChanged();
    EXPECT_TRUE(IsWaiting(stuck, stuck + "/fine.txt"));
    EXPECT_EQ(dm.GetFrontChangedDir(), stuck) << "something new: listed once more";
    sync->SyncDirChanged();
    EXPECT_EQ(dm.GetFrontChangedDir(), other) << "held by the unreadable size alone: to the back";
    sync->SyncDirChanged();
    EXPECT_TRUE(IsWaiting(other, other + "/o.txt"));
    for (int i = 0; i < FileAutoSync::kSizeReadAttempts + 2 && !dm.GetFrontChangedDir().isEmpty(); ++i)
        sync->SyncDirChanged();
    EXPECT_EQ(dm.GetFrontChangedDir(), QString()) << "skipped after a few passes";
    const QString said = "[FileAutoSync] the size of " + gates.bad.Path() + " could not be read";
    EXPECT_EQ(LogCount(stuck, said), 1);

    // Queued again (as by the rescan): done in one pass, said no more.
    dm.AddChangedDir(stuck);
    sync->SyncDirChanged();
    EXPECT_EQ(dm.GetFrontChangedDir(), QString());
    EXPECT_EQ(LogCount(stuck, said), 1);
}

// Real threads

TEST_F(ChangeDetection, UnreadableEntryDoesNotStopOtherGates)
{
    StuckGates gates(*this);
    ASSERT_TRUE(gates.bad.Made());
    const QString& stuck = gates.stuck;
    const QString& other = gates.other;
    FileAutoSync sync(&dm, nullptr, 5);
    EXPECT_TRUE(WaitFor([&] { return IsWaiting(other, other + "/o.txt"); }));
    EXPECT_TRUE(IsWaiting(stuck, stuck + "/fine.txt")) << "the stuck gate's other files are taken";
    // Files are handled too once the folder queue is worked off.
    WriteFile(other + "/o.txt", "ooo");
    dm.AddChangedFile(other + "/o.txt");
    EXPECT_TRUE(WaitFor([&] { return Waiting(other) == QStringList{"o.txt:1:3"}; }));
    EXPECT_TRUE(WaitFor([&] { return dm.GetFrontChangedDir().isEmpty(); }));
}

TEST_F(ChangeDetection, RescanAloneFindsAFileAndAnnouncesItOnce)
{
    const QString g = MakeGate("g");
    FileAutoSync sync(&dm, nullptr, 10);
    FileAutoWatch watch(&dm, 50);  // watches nothing: no req_AddWatchFiles
    // Moved in whole, as a copy lands: a pass never sees "sub" empty.
    WriteFile(tmp.path() + "/staging/sub/late.txt", "late");
    ASSERT_TRUE(QDir().rename(tmp.path() + "/staging/sub", g + "/sub"));
    EXPECT_TRUE(WaitFor([&] { return IsWaiting(g, g + "/sub/late.txt"); }));
    // Several more rescans and passes find nothing new.
    QElapsedTimer t;
    t.start();
    WaitFor([&] { return t.elapsed() > 400; }, 1000);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(LogCount(g, "[FileAutoSync] new file:" + g + "/sub/late.txt"), 1);

    // A stopped gate is not rescanned.
    ASSERT_TRUE(dm.StopDispatchGate(g));
    t.restart();
    WaitFor([&] { return t.elapsed() > 200 && dm.GetFrontChangedDir().isEmpty(); });
    WriteFile(g + "/while-stopped.txt", "s");
    t.restart();
    WaitFor([&] { return t.elapsed() > 200; }, 1000);
    EXPECT_FALSE(IsWaiting(g, g + "/while-stopped.txt"));
}

TEST_F(ChangeDetection, WatcherReportsWithoutRescan)
{
    const QString g = MakeGate("g");
    FileAutoSync sync(&dm, nullptr, 10);
    FileAutoWatch watch(&dm, 600000);
    dm.AddWatchFile(g);
    // Watches are added on the watch thread, some time after the request;
    // a change before that is only seen by the rescan. So each step is
    // tried again with a fresh change until the watcher has reported one.
    int probe = 0;
    ASSERT_TRUE(Retry([&] { WriteFile(g + QString("/new-%1.txt").arg(probe++), "n"); },
                      [&] { return !Waiting(g).isEmpty(); }));
    const QString file = dm.GetDispatchLiveFiles(g).first().path;
    EXPECT_TRUE(WaitFor([&] { return dm.WatchedPaths().contains(file); }));
    // A change of a watched file comes through the file pass.
    QByteArray content = "n";
    EXPECT_TRUE(Retry([&] { WriteFile(file, content += "n"); },
                      [&] { return LogCount(g, "[FileAutoSync] [Sync file modified] " + file) > 0; }));
    EXPECT_TRUE(WaitFor([&] { return dm.GetDispatchLiveFiles(g).first().size == quint64(content.size()); }));
    // Deleting it takes it out.
    QFile::remove(file);
    EXPECT_TRUE(WaitFor([&] { return !IsWaiting(g, file); }));
}

TEST_F(ChangeDetection, RefusedWatchIsLoggedOnce)
{
    const QString g = MakeGate("g");
    FileAutoWatch watch(&dm, 600000);
    const QString missing = g + "/gone-before-watched.txt";
    const QString said = "[FileAutoWatch] cannot watch " + missing;
    emit dm.req_AddWatchFiles(QStringList{missing});
    emit dm.req_AddWatchFiles(QStringList{missing, g});
    // Requests are handled in order: once the last one is said, so are the
    // others.
    emit dm.req_AddWatchFiles(QStringList{g + "/last-missing"});
    EXPECT_TRUE(WaitFor([&] { return LogCount(g, "cannot watch " + g + "/last-missing") > 0; }));
    EXPECT_EQ(LogCount(g, said), 1);
    EXPECT_EQ(LogCount(g, "cannot watch " + g + ";"), 0) << "the gate folder itself was watched";
}

TEST_F(ChangeDetection, ThreadsStopAtOnce)
{
    // A teardown that waited for the current cycle or rescan would take ten
    // minutes or more; one that lost an early stop would never end. The
    // bound is far below that and far above any scheduling delay.
    const int tenMinutes = 600000;
    qint64 slowest = 0;
    QElapsedTimer t;
    for (int i = 0; i < 20; ++i) {
        auto sync = std::make_unique<FileAutoSync>(&dm, nullptr, tenMinutes);
        if (i % 2 == 1)
            sync->StopThread();  // before the loop may have begun
        t.start();
        sync.reset();
        slowest = std::max(slowest, t.elapsed());
    }
    for (int i = 0; i < 20; ++i) {
        auto watch = std::make_unique<FileAutoWatch>(&dm, tenMinutes);
        if (i % 2 == 1)
            emit dm.req_AddWatchFiles(QStringList{tmp.path()});
        t.start();
        watch.reset();
        slowest = std::max(slowest, t.elapsed());
    }
    EXPECT_LT(slowest, 60000);

    FileAutoSync sync(&dm, nullptr, tenMinutes);
    EXPECT_TRUE(sync.IsRunning());
    EXPECT_EQ(sync.StartThread(), -1);
    sync.Wait();  // without a stop: returns, does not hang
    sync.StopThread();
    sync.Wait();
    EXPECT_FALSE(sync.IsRunning());
    EXPECT_TRUE(sync.isFinished());
    EXPECT_EQ(sync.StartThread(), 0);
    EXPECT_TRUE(sync.IsRunning());
    sync.StopThread();
    EXPECT_EQ(sync.StartThread(), 0) << "a thread still ending is waited for, then started again";
    EXPECT_TRUE(sync.IsRunning());
}

} // namespace
