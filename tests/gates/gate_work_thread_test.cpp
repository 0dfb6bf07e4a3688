// The gate thread against a real HalvoCore without a session: its session
// and upload signals are emitted here as the core emits them. The overlay
// companion is the in-process stand-in, the transfer core's packaging a
// scripted one, the file operations the failing seam.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "AutoSendTestSupport.h"
#include "ConnectionPool.h"
#include "DataManager.h"
#include "FailingFileOps.h"
#include "FakeCompanion.h"
#include "GateFiles.h"
#include "GateLog.h"
#include "GateTestSupport.h"
#include "GateWorkTestOptions.h"
#include "HGateWorkThread.h"
#include "TGBaseFile.h"
#include "TGFileDao.h"
#include "TGRecordDao.h"
#include "core/halvo_core.h"

namespace {

const QString kUser = QStringLiteral("u1");

int ThreadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

class GateSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_EQ(fake.listenResult(), 0);
        FileAutoOverlayIcon::ResetSenderForTests();
        QDir().mkpath(QFileInfo(DataManager::RecordStorePath(kUser)).absolutePath());
        options = FastGateWorkOptions(core, &ops);
    }
    void TearDown() override
    {
        work.reset();
        ConnectionPool::release();
        QFile::remove(DataManager::RecordStorePath(kUser));
    }

    // A gate on disk and in the user's list.
    QString AddGate(const QString& name, quint8 uploadedOption, int enable = 1, bool withBase = true)
    {
        const QString path = m_tmp.path() + "/" + name;
        MakeDir(path);
        TGBase b;
        b.tgPath = path;
        b.tgName = name;
        b.ownerID = kUser;
        b.uploadedOption = uploadedOption;
        if (withBase) {
            EXPECT_EQ(CreateTGBaseFile(path, b), TGBaseCreateResult::Created);
        }
        TGRecordDao store(DataManager::RecordStorePath(kUser));
        TGRecord r;
        r.tgID = name;
        r.tgPath = path;
        r.ownerID = kUser;
        r.buildTime = ++m_buildTime;
        r.enable = enable;
        EXPECT_TRUE(store.InsertTGRecord(&r));
        return path;
    }
    // A packaged entry of the gate: its row as packaging wrote it.
    void AddRow(const QString& gate, const QString& rel, const QString& fileID, qint32 type = TG_ENTRY_FILE,
                qint32 state = TG_FILE_WAITING)
    {
        TGFile f;
        f.tgfid = "row-" + fileID + "-" + rel;
        f.tgfpath_Abs = gate + "/" + rel;
        f.tgftype = type;
        f.tgfstate = state;
        f.tgPath = gate;
        f.fileID = fileID;
        if (type == TG_ENTRY_FILE) {
            unsigned long long size = 0;
            EXPECT_EQ(GetFileSizeAndTime(f.tgfpath_Abs, &size, &f.lastModifiedTime), 0);
            f.tgfsize = size;
        }
        TGFileDao store(GateFileDbPath(gate));
        QList<TGFile*> l{&f};
        EXPECT_TRUE(store.InsertTGFile(&l));
    }
    // A file of the gate, written, then packaged.
    void AddPackagedFile(const QString& gate, const QString& rel, const QString& fileID,
                         qint32 state = TG_FILE_WAITING)
    {
        WriteFile(gate + "/" + rel, rel.toUtf8());
        AddRow(gate, rel, fileID, TG_ENTRY_FILE, state);
    }
    // The state of the row AddRow wrote for the file; -1 when it is gone
    // (a row of a later package does not count).
    int RowState(const QString& gate, const QString& rel, const QString& fileID)
    {
        TGFileDao store(GateFileDbPath(gate));
        QList<TGFile*> rows;
        store.SearchTGFile(&rows);
        int state = -1;
        for (const TGFile* r : rows) {
            if (r->tgfid == "row-" + fileID + "-" + rel)
                state = r->tgfstate;
        }
        DeleteRecords(rows);
        return state;
    }

    void Start()
    {
        work.reset(new HGateWorkThread(&hcore, options));
        Activate();
    }
    void Activate()
    {
        emit hcore.sig_usrActiveApp(kUser);
        ASSERT_TRUE(work->WaitSessionWork(10000));
    }
    void Close()
    {
        emit hcore.sig_usrCloseActiveApp(kUser);
        ASSERT_TRUE(work->WaitSessionWork(10000));
    }
    // Every event queued to the gate thread so far has run, and so has the
    // batch of upload events they made (posted by the first of them).
    void Flush()
    {
        for (int round = 0; round < 2; ++round)
            QMetaObject::invokeMethod(work.get(), [] {}, Qt::BlockingQueuedConnection);
    }

    static std::string Icon(const QString& path, int type)
    {
        return "\"path\":\"" + path.toStdString() + "\",\"type\":" + std::to_string(type) + "}";
    }
    int Count(const std::string& text) const
    {
        int n = 0;
        for (const std::string& j : fake.NonQuitJson())
            n += j.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool WaitCount(const std::string& text, int n) const
    {
        return WaitUntil([&] { return Count(text) >= n; });
    }

    QTemporaryDir m_tmp;
    FakeCompanion fake;
    HalvoCore hcore{QStringLiteral("gate-test-key"), 1};
    std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
    FailingFileOps ops;
    GateWorkOptions options;
    std::unique_ptr<HGateWorkThread> work;
    qint64 m_buildTime = 1000;
};

TEST_F(GateSession, ActivationRegistersLoadedGatesAndRestoresTheirIcons)
{
    const QString on = AddGate("on", TG_UPLOADED_KEEP);
    const QString off = AddGate("off", TG_UPLOADED_KEEP, 0);
    const QString skipped = AddGate("skipped", TG_UPLOADED_KEEP, 1, false);
    AddPackagedFile(on, "a.txt", "F1", TG_FILE_SUCCESS);
    AddPackagedFile(on, "b.txt", "F2", TG_FILE_STOP);
    AddPackagedFile(off, "c.txt", "F3", TG_FILE_SUCCESS);
    Start();
    EXPECT_TRUE(work->IsActive());
    ASSERT_TRUE(WaitCount(Icon(on + "/b.txt", 112), 1));
    EXPECT_EQ(Count(Icon(on, 1)), 1);
    EXPECT_EQ(Count(Icon(on + "/a.txt", 80)), 1);
    EXPECT_EQ(Count(Icon(off, 1)), 0) << "a stopped gate is not registered";
    EXPECT_EQ(Count(Icon(skipped, 1)), 0) << "a gate skipped at load is not registered";
    EXPECT_EQ(Count(Icon(off + "/c.txt", 80)), 0) << "rows of stopped gates set no icon";
    Close();
    EXPECT_FALSE(work->IsActive());
}

struct EventStep {
    const char* name;
    int signal;  // 0 start, 1 interrupt, 2 finish
    const char* fileID;
    bool otherGate;
    int stateA;  // row state of a.txt afterwards
    int icon;    // the icon a.txt gets (0: none)
};

TEST_F(GateSession, EventStateTable)
{
    const QString gate = AddGate("g", TG_UPLOADED_KEEP);
    AddPackagedFile(gate, "a.txt", "F1");
    AddPackagedFile(gate, "b.txt", "F2");
    Start();
    const EventStep steps[] = {
        {"started", 0, "F1", false, TG_FILE_SENDING, 48},
        {"interrupted", 1, "F1", false, TG_FILE_STOP, 112},
        {"started again after the retry", 0, "F1", false, TG_FILE_SENDING, 48},
        {"another file id", 2, "nope", false, TG_FILE_SENDING, 0},
        {"the same id for another gate", 2, "F1", true, TG_FILE_SENDING, 0},
        {"finished, kept", 2, "F1", false, TG_FILE_SUCCESS, 80},
    };
    for (const EventStep& s : steps) {
        SCOPED_TRACE(s.name);
        const QString path = s.otherGate ? m_tmp.path() + "/elsewhere" : gate;
        const int before = s.icon != 0 ? Count(Icon(gate + "/a.txt", s.icon)) : 0;
        if (s.signal == 0)
            emit hcore.sig_tgFile_uploadStart(path, s.fileID);
        else if (s.signal == 1)
            emit hcore.sig_tgFile_uploadInterrupt(path, s.fileID);
        else
            emit hcore.sig_tgFile_uploadFinish(path, s.fileID);
        Flush();
        EXPECT_EQ(RowState(gate, "a.txt", "F1"), s.stateA);
        EXPECT_EQ(RowState(gate, "b.txt", "F2"), TG_FILE_WAITING);
        if (s.icon != 0) {
            EXPECT_TRUE(WaitCount(Icon(gate + "/a.txt", s.icon), before + 1));
        }
    }
    EXPECT_TRUE(QFileInfo::exists(gate + "/a.txt"));
    // Events after the close find nothing and change nothing.
    Close();
    emit hcore.sig_tgFile_uploadFinish(gate, "F2");
    emit hcore.sig_tgFile_uploadStart(gate, "F2");
    Flush();
    EXPECT_EQ(RowState(gate, "b.txt", "F2"), TG_FILE_WAITING);
}

TEST_F(GateSession, SuccessClimbsFolderByFolderAndStopsWithTheGate)
{
    const QString gate = AddGate("g", TG_UPLOADED_KEEP);
    AddPackagedFile(gate, "sub/deep/a.txt", "A");
    AddPackagedFile(gate, "sub/b.txt", "B");
    Start();
    // The overlay sender reports a success to the gate thread once the
    // companion confirmed it, before it sends its next request: when the
    // companion has a request queued after the one reported, the report
    // is on its way to the gate thread, and a flush runs its climb.
    auto climbed = [&](const QString& startedPath, const char* startedId) {
        const int before = Count(Icon(startedPath, 48));
        emit hcore.sig_tgFile_uploadStart(gate, startedId);
        ASSERT_TRUE(WaitCount(Icon(startedPath, 48), before + 1));
        Flush();
    };
    emit hcore.sig_tgFile_uploadFinish(gate, "A");
    ASSERT_TRUE(WaitCount(Icon(gate + "/sub/deep", 80), 1));
    // The climb from sub/deep finds b.txt not done (B starts meanwhile).
    ASSERT_NO_FATAL_FAILURE(climbed(gate + "/sub/b.txt", "B"));
    EXPECT_EQ(Count(Icon(gate + "/sub", 80)), 0) << "b.txt is not done yet";
    emit hcore.sig_tgFile_uploadFinish(gate, "B");
    ASSERT_TRUE(WaitCount(Icon(gate, 80), 1));
    EXPECT_EQ(Count(Icon(gate + "/sub", 80)), 1);
    // The report of the gate's own icon climbs no further.
    ASSERT_NO_FATAL_FAILURE(climbed(gate + "/sub/deep/a.txt", "A"));
    EXPECT_EQ(Count(Icon(m_tmp.path(), 80)), 0) << "never above the gate";
}

// Successes confirmed while the gate thread is busy reach it together:
// their folder is looked at once, not once per file (a folder of many
// files was listed whole for every one of them).
TEST_F(GateSession, SuccessesOfOneFolderAreLookedAtOnce)
{
    const QString gate = AddGate("g", TG_UPLOADED_KEEP);
    const int files = 20;
    for (int i = 0; i < files; ++i)
        AddPackagedFile(gate, QStringLiteral("sub/f%1.txt").arg(i), QStringLiteral("F%1").arg(i));
    AddPackagedFile(gate, "marker.txt", "M");
    options.overlayTimings.receiveTimeoutMs = 60000;  // the held answers
    Start();
    ASSERT_TRUE(WaitCount(Icon(gate + "/marker.txt", 16), 1));  // the restored icons are through
    // The companion holds its answers until the gate thread is busy.
    fake.Hold(true);
    for (int i = 0; i < files; ++i)
        emit hcore.sig_tgFile_uploadFinish(gate, QStringLiteral("F%1").arg(i));
    // Its icon goes to the companion after the twenty.
    emit hcore.sig_tgFile_uploadStart(gate, "M");
    Flush();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    QMetaObject::invokeMethod(work.get(), [released] { released.wait(); }, Qt::QueuedConnection);
    fake.Hold(false);
    // Once the marker's icon is at the companion, all twenty successes
    // were reported to the gate thread, which is still busy.
    EXPECT_TRUE(WaitCount(Icon(gate + "/marker.txt", 48), 1));
    release.set_value();
    ASSERT_TRUE(WaitCount(Icon(gate + "/sub", 80), 1));
    // And nothing more comes of those reports.
    emit hcore.sig_tgFile_uploadStart(gate, "F0");
    ASSERT_TRUE(WaitCount(Icon(gate + "/sub/f0.txt", 48), 1));
    Flush();
    EXPECT_EQ(Count(Icon(gate + "/sub", 80)), 1);
    EXPECT_EQ(Count(Icon(gate, 80)), 0) << "marker.txt is not done";
}

TEST_F(GateSession, UploadedOptionTable)
{
    const QString keep = AddGate("keep", TG_UPLOADED_KEEP);
    const QString del = AddGate("delete", TG_UPLOADED_DELETE);
    const QString move = AddGate("move", TG_UPLOADED_MOVE_TO_SENT);
    WriteFile(keep + "/k.txt", "k");
    WriteFile(del + "/d/x.txt", "x");
    MakeDir(del + "/e");
    WriteFile(del + "/grown.txt", "1");
    WriteFile(move + "/s/y.txt", "y");
    WriteFile(move + "/touched.txt", "t");
    AddRow(keep, "k.txt", "K");
    AddRow(del, "d/x.txt", "D");
    AddRow(del, "e", "E", TG_ENTRY_FOLDER);
    AddRow(del, "grown.txt", "G");
    AddRow(move, "s/y.txt", "M");
    AddRow(move, "touched.txt", "T");
    // Changed after packaging with the size kept (detection, which goes by
    // size, does not see it while the row is there): new bytes, and only a
    // new time.
    WriteFile(del + "/grown.txt", "2");
    for (const QString& p : {del + "/grown.txt", move + "/touched.txt"}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    Start();

    struct Case {
        const char* name;
        QString gate;
        const char* fileID;
        QString rel;
        bool stays;
        int row;  // state afterwards, -1 deleted
        QString sent;
    };
    const Case cases[] = {
        {"0 keeps the file and its row", keep, "K", "k.txt", true, TG_FILE_SUCCESS, {}},
        {"1 removes the file and its emptied folder", del, "D", "d/x.txt", false, -1, {}},
        {"1 removes an empty folder, its row stays", del, "E", "e", false, TG_FILE_SUCCESS, {}},
        {"1 never removes a file changed after packaging", del, "G", "grown.txt", true, -1, {}},
        {"2 moves into Sent", move, "M", "s/y.txt", false, -1, "Sent/s/y.txt"},
        {"2 never moves a file changed after packaging", move, "T", "touched.txt", true, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emit hcore.sig_tgFile_uploadFinish(c.gate, c.fileID);
        Flush();
        EXPECT_EQ(QFileInfo::exists(c.gate + "/" + c.rel), c.stays);
        EXPECT_EQ(RowState(c.gate, c.rel, c.fileID), c.row);
        if (!c.sent.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(c.gate + "/" + c.sent));
        }
    }
    EXPECT_FALSE(QFileInfo::exists(del + "/d")) << "the emptied first-level folder goes";
    EXPECT_FALSE(QFileInfo::exists(move + "/s"));
    EXPECT_FALSE(QFileInfo::exists(move + "/Sent/touched.txt"));
    EXPECT_EQ(ReadFile(del + "/grown.txt"), "2");
    // Without their rows the changed files are found and sent again (the
    // sender makes the next package once an upload event comes).
    EXPECT_TRUE(WaitUntil([&] {
        emit hcore.sig_tgFile_uploadInterrupt(del, "no such file");
        const QStringList sent = core->PackagedPaths();
        return sent.contains(del + "/grown.txt") && sent.contains(move + "/touched.txt");
    })) << core->PackagedPaths().join(", ").toStdString()
        << ReadFile(GateLogFilePath(move, QDate::currentDate())).toStdString();
    EXPECT_FALSE(core->PackagedPaths().contains(keep + "/k.txt"));
}

TEST_F(GateSession, FailedMoveOrRemovalKeepsTheOnlyCopyAndIsNotSentAgain)
{
    const QString move = AddGate("move", TG_UPLOADED_MOVE_TO_SENT);
    const QString del = AddGate("delete", TG_UPLOADED_DELETE);
    WriteFile(move + "/direct.txt", "only copy");
    WriteFile(move + "/sub/n.txt", "only copy too");
    WriteFile(del + "/r.txt", "stays");
    AddRow(move, "direct.txt", "A");
    AddRow(move, "sub/n.txt", "B");
    AddRow(del, "r.txt", "C");
    ops.failRename = true;
    ops.failCopy = true;
    Start();
    emit hcore.sig_tgFile_uploadFinish(move, "A");
    emit hcore.sig_tgFile_uploadFinish(move, "B");
    Flush();
    ops.failRemove = true;
    emit hcore.sig_tgFile_uploadFinish(del, "C");
    Flush();
    EXPECT_EQ(ReadFile(move + "/direct.txt"), "only copy");
    EXPECT_EQ(ReadFile(move + "/sub/n.txt"), "only copy too");
    EXPECT_EQ(ReadFile(del + "/r.txt"), "stays");
    EXPECT_EQ(RowState(move, "direct.txt", "A"), TG_FILE_SUCCESS) << "the row stays: no new upload";
    EXPECT_EQ(RowState(move, "sub/n.txt", "B"), TG_FILE_SUCCESS);
    EXPECT_EQ(RowState(del, "r.txt", "C"), TG_FILE_SUCCESS);
    const QString log = QString::fromUtf8(ReadFile(GateLogFilePath(del, QDate::currentDate())));
    EXPECT_EQ(log.count("[Move2Sent] remove file " + del + "/r.txt failed"), 2);

    // A new file proves detection runs; the kept ones never join it.
    // Dropped whole (a file seen while still empty waits for another wake).
    WriteFile(m_tmp.path() + "/new.txt", "new");
    ASSERT_TRUE(QFile::rename(m_tmp.path() + "/new.txt", move + "/new.txt"));
    ASSERT_TRUE(WaitUntil([&] { return core->PackagedPaths().contains(move + "/new.txt"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // more than two rescans
    const QStringList sent = core->PackagedPaths();
    EXPECT_FALSE(sent.contains(move + "/direct.txt"));
    EXPECT_FALSE(sent.contains(move + "/sub/n.txt"));
    EXPECT_FALSE(sent.contains(del + "/r.txt"));
}

// Moved by copy and removal (another file system): a file written while
// it was copied stays in the gate, nothing of it in "Sent", and it is sent
// again.
TEST_F(GateSession, FileChangedDuringTheCopyIntoSentStaysAndIsSentAgain)
{
    const QString move = AddGate("move", TG_UPLOADED_MOVE_TO_SENT);
    AddPackagedFile(move, "grows.txt", "G");
    AddPackagedFile(move, "still.txt", "S");
    ops.failRename = true;
    ops.afterCopy = [&](const QString& from) {
        if (from.endsWith("grows.txt"))
            WriteFile(from, "grows.txt and more");
    };
    Start();
    emit hcore.sig_tgFile_uploadFinish(move, "G");
    emit hcore.sig_tgFile_uploadFinish(move, "S");
    Flush();
    EXPECT_EQ(ReadFile(move + "/grows.txt"), "grows.txt and more");
    EXPECT_FALSE(QFileInfo::exists(move + "/Sent/grows.txt"));
    EXPECT_EQ(RowState(move, "grows.txt", "G"), -1);
    EXPECT_FALSE(QFileInfo::exists(move + "/still.txt"));
    EXPECT_EQ(ReadFile(move + "/Sent/still.txt"), "still.txt");
    EXPECT_TRUE(WaitUntil([&] { return core->PackagedPaths().contains(move + "/grows.txt"); }))
        << core->PackagedPaths().join(", ").toStdString();
}

TEST_F(GateSession, SecondActivationWithoutCloseLeavesNoOldThreads)
{
    AddGate("g", TG_UPLOADED_KEEP);
    work.reset(new HGateWorkThread(&hcore, options));
    const int idle = ThreadCount();
    Activate();
    const int active = ThreadCount();
    EXPECT_GT(active, idle);
    // Ended threads leave the process list a moment after their join.
    auto settlesAt = [](int n) { return WaitUntil([n] { return ThreadCount() == n; }, 2000); };
    Activate();
    Activate();
    EXPECT_TRUE(settlesAt(active)) << ThreadCount();
    EXPECT_TRUE(work->IsActive());
    Close();
    EXPECT_TRUE(settlesAt(idle)) << ThreadCount();
    Close();  // a close without a session
    EXPECT_TRUE(settlesAt(idle)) << ThreadCount();
    Activate();
    EXPECT_TRUE(settlesAt(active)) << ThreadCount();
    work.reset();  // destruction with a session tears it down, the gate thread ends
    EXPECT_TRUE(settlesAt(idle - 1)) << ThreadCount();
}

// The core ends its transfers after the gates went: what finished in
// between is acted on in the same user's next session, never another's.
TEST_F(GateSession, UploadEventsOfAClosingSessionActInTheNextOne)
{
    const QString move = AddGate("move", TG_UPLOADED_MOVE_TO_SENT);
    AddPackagedFile(move, "late.txt", "L");
    AddPackagedFile(move, "other.txt", "O");
    Start();
    Close();
    emit hcore.sig_tgFile_uploadStart(move, "L");
    emit hcore.sig_tgFile_uploadFinish(move, "L");
    Flush();
    EXPECT_TRUE(QFileInfo::exists(move + "/late.txt")) << "nothing is acted on without a session";
    Activate();
    Flush();
    EXPECT_FALSE(QFileInfo::exists(move + "/late.txt"));
    EXPECT_EQ(ReadFile(move + "/Sent/late.txt"), "late.txt");
    EXPECT_EQ(RowState(move, "late.txt", "L"), -1);

    // Held for u1, then another user's session comes: dropped.
    Close();
    emit hcore.sig_tgFile_uploadFinish(move, "O");
    Flush();
    QDir().mkpath(QFileInfo(DataManager::RecordStorePath("u2")).absolutePath());
    emit hcore.sig_usrActiveApp("u2");
    ASSERT_TRUE(work->WaitSessionWork(10000));
    emit hcore.sig_usrCloseActiveApp("u2");
    ASSERT_TRUE(work->WaitSessionWork(10000));
    Activate();
    Flush();
    EXPECT_TRUE(QFileInfo::exists(move + "/other.txt"));
    EXPECT_EQ(RowState(move, "other.txt", "O"), TG_FILE_WAITING);
    QFile::remove(DataManager::RecordStorePath("u2"));
}

TEST_F(GateSession, CloseWhileTheSenderIsInsideACoreCall)
{
    const QString gate = AddGate("g", TG_UPLOADED_MOVE_TO_SENT);
    core->taskDelayMs = 800;  // the core's task creation with its server retries
    // Found by the activation's scan (it came while no session was active).
    WriteFile(gate + "/late.txt", "late");
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !core->Packages().empty(); }))
        << ReadFile(GateLogFilePath(gate, QDate::currentDate())).toStdString();
    const auto closed = std::chrono::steady_clock::now();
    emit hcore.sig_usrCloseActiveApp(kUser);
    emit hcore.sig_tgFile_uploadFinish(gate, "whatever");
    // The exit's bounded wait: the teardown ends with the core call.
    EXPECT_TRUE(work->WaitSessionWork(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
    EXPECT_FALSE(work->IsActive());
    EXPECT_TRUE(QFileInfo::exists(gate + "/late.txt"));
    // The next session starts clean.
    core->taskDelayMs = 0;
    Activate();
    EXPECT_TRUE(work->IsActive());
    work.reset();
}

}  // namespace
