// The library event callback and the package and task event queues.
#include "session_test_support.h"

#include "core/base/network_out.h"
#include "core/base/trace_log.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Drives a live session on the test server through its library event callback, its upload and
// download queues and its lists of package and task events. SetUp activates the session and drains
// its first online event. Some tests then stop the schedulers, plant one-file tasks with AddTask,
// pass hand-built events to EventCallback through Send and read the outcome with StateOf. Others
// leave the threads running, inject events or hold transfers inside the library, and poll with
// WaitFor until the effect shows. The network-out flag is a process-wide global, so a test that
// sets it does so under its mutex.
class EventsTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so without this check the
        // lines below could use a session object that was not made.
        if (HasFatalFailure())
            return;
        HalvoCoreSessionPeer::SetSubDirs(*core, false);
        HalvoCoreSessionPeer::SetDownloadDir(*core, downloads.path());
        // Every session begins with the library's online event; serve it
        // before a test sets the network state.
        std::atomic<int> online{0};
        QObject receiver;
        QObject::connect(core.get(), &HalvoCore::sig_online, &receiver, [&] { ++online; },
                         Qt::DirectConnection);
        ASSERT_EQ(Activate(*core, server.port(), "tok-1").result, 0);
        ASSERT_TRUE(WaitFor([&] { return online.load() >= 1; }));
        // The counter proves the emission alone; slots queued to this thread still wait. The first
        // pass runs them and the second runs what they posted in turn.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Stops both scheduler threads, so that no file is started behind the
    // test's back.
    void HoldSchedulers()
    {
        for (HalvoDispatch* d : {HalvoCoreSessionPeer::Upload(*core), HalvoCoreSessionPeer::Download(*core)}) {
            d->StopThread();
            d->Wait();
        }
    }
    // A queued task of one file in the given state.
    void AddTask(HalvoDispatch* d, const QString& taskId, const QString& fileId, int state,
                 const QString& tgPath = QString(), int composition = 0,
                 const QString& absPath = QString())
    {
        // The test does not free the task or its file: the file hangs on the task, and the task is
        // handed to the queue.
        auto* t = new DispatchTask;
        t->task_id = taskId;
        t->task_type = d->Type();
        t->tgPath = tgPath;
        auto* f = new DispatchFile;
        f->fileID = fileId;
        f->task_id = taskId;
        // The states as the tests use them: 0 waiting, 1 running, 2 finished, 3 failed for good, 4
        // stopped on request.
        f->fileState = state;
        f->downloadable = 1;
        f->fileComposition = composition;
        f->filePath_Abs = absPath;
        f->fileName = fileId;
        t->files.append(f);
        d->AppendDispatchTask(t);
    }
    int Send(int type, const QString& fileId, int error)
    {
        NotifierEvent ev{};
        std::snprintf(ev.fileId, sizeof ev.fileId, "%s", fileId.toLatin1().constData());
        std::snprintf(ev.pkgId, sizeof ev.pkgId, "pk1");
        std::snprintf(ev.projectId, sizeof ev.projectId, "pr1");
        ev.error = error;
        // A direct call on the test's own thread, so the state and the retry counter can be
        // checked as soon as it returns. The session travels as the last argument.
        return EventCallback(nullptr, type, &ev, core.get());
    }
    int StateOf(HalvoDispatch* d, const QString& fileId)
    {
        RealTimeFile f;
        return d->GetRealTimeFile(fileId, f) == 0 ? f.fileState : -1;
    }

    TestDir downloads;
};

// The stop, finish and requested-stop rules, one row per case.
TEST_F(EventsTest, FileEventTable)
{
    // A retried file goes back to state 0, which a running scheduler could turn into 1 before the
    // row is checked.
    HoldSchedulers();
    // Each row plays one event against a file of its own. The types run in the same order on both
    // sides: 16 to 19 are start, stop, requested stop and finish of an upload, 32 to 35 those of a
    // download, so download has to agree with type.
    struct Row {
        const char* name;
        bool download;
        int type;
        int error;
        bool networkOut;
        int countBefore;
        int state;        // file state afterwards
        int countAfter;   // retry counter afterwards
    };
    // A counted retry leaves state 0 and raises the counter by one; a final failure leaves state 3
    // and clears it. Library error 2 shows the limit: after 49 retries the file waits again with
    // 50, after 50 it fails and the counter drops to 0. Errors 16 and 18 return the file to
    // waiting without counting. Error 13 depends on the direction: an upload fails, a download
    // waits with its counter of 2 unchanged.
    const Row rows[] = {
        {"upload -483 retried", false, 17, -483, false, 0, 0, 1},
        {"download -483 final", true, 33, -483, false, 3, 3, 0},
        {"download 13 waits", true, 33, 13, false, 2, 0, 2},
        {"upload 13 final", false, 17, 13, false, 0, 3, 0},
        {"download 21 waits", true, 33, 21, false, 0, 0, 0},
        {"uncounted 16", false, 17, 16, false, 4, 0, 4},
        {"uncounted 18 download", true, 33, 18, false, 0, 0, 0},
        {"library 2 retried", false, 17, 2, false, 49, 0, 50},
        {"library 2 after 50", false, 17, 2, false, 50, 3, 0},
        {"libcurl 1028 final", false, 17, 1028, false, 0, 3, 0},
        {"server 1163 retried", true, 33, 1163, false, 0, 0, 1},
        {"server 1101 final", false, 17, 1101, false, 0, 3, 0},
        {"error 0 final", false, 17, 0, false, 0, 3, 0},
        {"network out retries as 2", false, 17, 0, true, 0, 0, 1},
        {"network out 13 download retries", true, 33, 13, true, 0, 0, 1},
        {"upload stopped on request", false, 18, 0, false, 5, 4, 0},
        {"download stopped on request", true, 34, 0, false, 5, 4, 0},
        {"upload finished", false, 19, 0, false, 3, 2, 3},
        {"download finished", true, 35, 0, false, 3, 2, 3},
        {"upload started", false, 16, 0, false, 0, 1, 0},
        {"download started", true, 32, 0, false, 0, 1, 0},
    };
    // Ids carry the one-based row number, which keeps the counters and log lines of the rows
    // apart: fl-row-14 is the row "network out retries as 2".
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HalvoDispatch* d = row.download ? HalvoCoreSessionPeer::Download(*core) : HalvoCoreSessionPeer::Upload(*core);
        const QString file = QStringLiteral("fl-row-%1").arg(++n);
        const QString task = QStringLiteral("task-row-%1").arg(n);
        AddTask(d, task, file, row.type == 16 || row.type == 32 ? 0 : 1);
        for (int i = 0; i < row.countBefore; ++i)
            core->NewAbnormalFile(file);
        {
            std::lock_guard<std::mutex> l(m_mutex_network);
            m_OutNetwork = row.networkOut;
        }
        EXPECT_EQ(Send(row.type, file, row.error), 0);
        {
            // Cleared at once, or the next row's stop would also be turned into code 2.
            std::lock_guard<std::mutex> l(m_mutex_network);
            m_OutNetwork = false;
        }
        const int state = StateOf(d, file);
        if (row.state == 2)
            EXPECT_TRUE(state == 2 || state == -1) << state;  // a finished task leaves the queue
        else
            EXPECT_EQ(state, row.state);
        EXPECT_EQ(core->GetFileAbnormalNum(file), row.countAfter);
        // Error 21 ends at state 0 with counter 0, like a wait without a count; the difference is
        // that the file is now listed as not downloadable.
        if (row.download && row.type == 33 && row.error == 21) {
            QStringList notDownloadable;
            d->GetTaskReadyFiles(task, 0, notDownloadable);
            EXPECT_EQ(notDownloadable, QStringList{file});
        }
    }
    // While the network is out the stop is logged with its own error and
    // retried as code 2.
    const QByteArray log = ReadAll(TraceLogPathForToday());
    // Row 14 arrives with error 0 and is handled as 2. The logged retry number is the counter
    // before it is raised: 0 here, while the row ends with 1.
    EXPECT_TRUE(log.contains("EVT_UPLOAD_FILE_STOP, fileId: fl-row-14, errCode: 0"));
    EXPECT_TRUE(log.contains("halvokit error, fileId: fl-row-14, errCode: 2, retrying: 0"));
    EXPECT_TRUE(log.contains("HalvoKit error, fileId: fl-row-11, errCode: 1163, retrying: 0") ||
                log.contains("Server error, fileId: fl-row-11, errCode: 1163, retrying: 0"));
    EXPECT_TRUE(log.contains("other error: -483, file: fl-row-2 download stop"));

    // Other types do nothing; a missing record is refused.
    EXPECT_EQ(Send(5, "x", 0), 0);
    EXPECT_EQ(Send(4098, "x", 0), 0);
    EXPECT_EQ(EventCallback(nullptr, 17, nullptr, core.get()), -1);
    // The record is merely some non-null pointer, so the refusal is owed to the null session.
    EXPECT_EQ(EventCallback(nullptr, 17, core.get(), nullptr), -1);
}

TEST_F(EventsTest, GateSignalsAndContainerRecords)
{
    HoldSchedulers();
    HalvoDispatch* up = HalvoCoreSessionPeer::Upload(*core);
    QSignalSpy started(core.get(), &HalvoCore::sig_tgFile_uploadStart);
    QSignalSpy interrupted(core.get(), &HalvoCore::sig_tgFile_uploadInterrupt);
    QSignalSpy finished(core.get(), &HalvoCore::sig_tgFile_uploadFinish);
    AddTask(up, "gate-task", "fl-gate", 0, "/gates/one");
    Send(16, "fl-gate", 0);
    Send(17, "fl-gate", 6);  // retried, still reported to the gate
    Send(16, "fl-gate", 0);
    Send(19, "fl-gate", 0);
    ASSERT_EQ(started.count(), 2);
    EXPECT_EQ(started.at(0).at(0).toString(), "/gates/one");
    EXPECT_EQ(started.at(0).at(1).toString(), "fl-gate");
    EXPECT_EQ(interrupted.count(), 1);
    EXPECT_EQ(finished.count(), 1);

    // The finish of a merged container forgets its small files; an
    // ordinary file's finish leaves the records alone.
    const QString container = "/data/pkg/container-1";
    // Makes two small-file records that name owner as the container they were packed into;
    // combination_fname is the link by which the finish of a container finds them.
    auto makeRecords = [&](const QString& owner) {
        QList<SFile*> records;
        for (int i = 0; i < 2; ++i) {
            auto* s = new SFile;
            s->file_abs = QStringLiteral("/src/%1-%2").arg(owner).arg(i);
            s->file_path = QStringLiteral("dir/%1").arg(i);
            s->file_size = 3;
            s->combination_fname = owner;
            records << s;
        }
        return records;
    };
    QList<SFile*> stored = makeRecords(container) + makeRecords("/data/pkg/other");
    ASSERT_TRUE(HalvoCoreSessionPeer::Dao(*core)->InsertSmallFile(&stored));
    HalvoCoreSessionPeer::SmallFiles(*core)->Append(stored);
    AddTask(up, "merged-task", "fl-merged", 1, QString(), 4, container);
    // This path owns two records as well, so the composition, 0 here against 4 for the container,
    // is what keeps them from being dropped. The list holds 4 records after this finish and 2
    // after the merged one.
    AddTask(up, "plain-task", "fl-plain", 1, QString(), 0, "/data/pkg/other");
    Send(19, "fl-plain", 0);
    EXPECT_EQ(HalvoCoreSessionPeer::SmallFiles(*core)->Size(), 4);
    Send(19, "fl-merged", 0);
    EXPECT_EQ(HalvoCoreSessionPeer::SmallFiles(*core)->Size(), 2);
    QList<SFile*> left;
    HalvoCoreSessionPeer::Dao(*core)->SearchSmallFile(&left);
    ASSERT_EQ(left.size(), 2);
    EXPECT_EQ(left.at(0)->combination_fname, "/data/pkg/other");
    qDeleteAll(left);
}

TEST_F(EventsTest, LibraryEventsReachTheSlots)
{
    // Emitted on the library's thread: counted there.
    std::atomic<int> overload{0}, lifted{0};
    // Declared after the counters and so destroyed before them, which cuts the connections while
    // the counters still exist.
    QObject receiver;
    QObject::connect(core.get(), &HalvoCore::sig_IOOverload, &receiver, [&] { ++overload; },
                     Qt::DirectConnection);
    QObject::connect(core.get(), &HalvoCore::sig_IOOverloadLifted, &receiver, [&] { ++lifted; },
                     Qt::DirectConnection);
    hlvc_ctl_inject_event("u1", HLVC_EVT_IO_OVERLOAD, 0, nullptr, nullptr, nullptr);
    hlvc_ctl_inject_event("u1", HLVC_EVT_IO_OVERLOAD_LIFTED, 0, nullptr, nullptr, nullptr);
    HalvoCoreSessionPeer::SetDownloadPlanMode(*core, 1);
    // The same event twice for one package: package events are not merged, unlike the task events
    // KeepAlive hands out.
    hlvc_ctl_inject_event("u1", 257, 0, "pk-a", "pr-a", nullptr);
    hlvc_ctl_inject_event("u1", 257, 0, "pk-a", "pr-a", nullptr);
    hlvc_ctl_inject_event("u1", HLVC_EVT_NEW_PACKAGE, 0, "pk-b", "pr-b", nullptr);
    // A poll may catch just some of the three events, so the list lives outside the lambda and
    // gathers them. The exact count checked afterwards would also expose an event handed out
    // twice.
    QList<PackageEvent> packages;
    ASSERT_TRUE(WaitFor([&] {
        QList<TaskEvent> t;
        QList<RealTimeTask> tasks;
        core->KeepAlive(packages, t, tasks);
        return packages.size() >= 3;
    }));
    ASSERT_EQ(packages.size(), 3);
    EXPECT_EQ(packages.at(0).pkgID, "pk-a");
    EXPECT_EQ(packages.at(0).projectID, "pr-a");
    EXPECT_EQ(packages.at(1).event, 257);
    EXPECT_EQ(packages.at(2).event, 512);
    EXPECT_TRUE(WaitFor([&] { return overload.load() == 1 && lifted.load() == 1; }));
}

// Every started transfer gives its slot back once when it ends, finish
// events included: with one slot, the second task only starts when the
// first one's finish freed it.
// Makes a package of two 1000-byte files sent by and to u1; their ids.
QStringList MakePackage(HalvoCore& core, const TestDir& src)
{
    FileEnt ents[2];
    std::memset(ents, 0, sizeof ents);
    for (int i = 0; i < 2; ++i) {
        const QString path = src.file(QStringLiteral("f%1.bin").arg(i));
        // f0.bin holds 1000 times 'a' and f1.bin 1000 times 'b'; the download check in
        // FinishedTransfersFreeTheirSlot relies on the difference.
        WriteAll(path, QByteArray(1000, 'a' + i));
        ents[i].type = 1;
        ents[i].mode = 0644;
        ents[i].size = 1000;
        std::snprintf(ents[i].name, sizeof ents[i].name, "f%d.bin", i);
        std::snprintf(ents[i].path, sizeof ents[i].path, "/");
        std::snprintf(ents[i].abs_path, sizeof ents[i].abs_path, "%s", path.toUtf8().constData());
    }
    // The sender is also the receiver, so one session can upload the files and download them
    // again.
    ReceiverEnt self{};
    std::snprintf(self.id, sizeof self.id, "u1");
    PackageRecord_t out{};
    if (HLVC_CreatePackageV3(HalvoCoreSessionPeer::Handle(core), "", "t", "n", &self, 1, ents, 2, 2, 0, 0, &out) != 0)
        return {};
    int total = 0;
    std::vector<FileStat_t> files;
    core.GetPackageFilesOnServer(0, QString::fromUtf8(out.pkg.id), 1, 200, total, files);
    QStringList ids;
    for (const FileStat_t& f : files)
        ids << QString::fromUtf8(f.id);
    return ids;
}

TEST_F(EventsTest, FinishedTransfersFreeTheirSlot)
{
    // No automatic download of the new package: its task would come first
    // in the download queue and hold the only slot with a held transfer.
    HalvoCoreSessionPeer::SetDownloadPlanMode(*core, 1);
    TestDir src;
    const QStringList ids = MakePackage(*core, src);
    ASSERT_EQ(ids.size(), 2);
    const QString a = ids.at(0);
    const QString b = ids.at(1);

    // Uploads go first, since the second round downloads the content the first one sent.
    for (int round = 0; round < 2; ++round) {
        const bool download = round == 1;
        SCOPED_TRACE(download ? "download" : "upload");
        HalvoDispatch* d = download ? HalvoCoreSessionPeer::Download(*core) : HalvoCoreSessionPeer::Upload(*core);
        d->SetMaxConcurrentNum(1);
        // Held before they are queued, so a transfer that starts cannot finish until the test lets
        // it. That makes the running state stable enough to check.
        hlvc_ctl_hold(a.toLatin1().constData(), 1);
        hlvc_ctl_hold(b.toLatin1().constData(), 1);
        AddTask(d, QStringLiteral("slot-a-%1").arg(round), a, 0);
        AddTask(d, QStringLiteral("slot-b-%1").arg(round), b, 0);
        ASSERT_TRUE(WaitFor([&] { return StateOf(d, a) == 1; }));
        EXPECT_EQ(d->getConcurrentTaskNum(), 1);
        hlvc_ctl_hold(a.toLatin1().constData(), 0);
        ASSERT_TRUE(WaitFor([&] { return StateOf(d, b) == 1; }));
        // Still exactly 1: a slot not given back would have kept b waiting, and one given back
        // twice would make this number too low.
        EXPECT_EQ(d->getConcurrentTaskNum(), 1);
        hlvc_ctl_hold(b.toLatin1().constData(), 0);
        ASSERT_TRUE(WaitFor([&] { return d->TaskQueueSize() == 0; }));
        EXPECT_EQ(d->getConcurrentTaskNum(), 0);
    }
    EXPECT_EQ(ReadAll(downloads.path() + "/f1.bin"), QByteArray(1000, 'b'));
}

// A close while transfers run: they are stopped, the library session ends
// before the parts go, and queued uploads keep the temporary folder.
TEST_F(EventsTest, CloseWhileTransfersRun)
{
    TestDir src;
    const QStringList ids = MakePackage(*core, src);
    ASSERT_EQ(ids.size(), 2);
    HalvoDispatch* up = HalvoCoreSessionPeer::Upload(*core);
    up->SetMaxConcurrentNum(2);
    for (const QString& id : ids) {
        hlvc_ctl_hold(id.toLatin1().constData(), 1);
        AddTask(up, "running-" + id, id, 0);
    }
    ASSERT_TRUE(WaitFor([&] { return up->getConcurrentTaskNum() == 2 && StateOf(up, ids.at(1)) == 1; }));
    const QString temp = HalvoCoreSessionPeer::TempDir(*core);
    ASSERT_EQ(core->CloseActiveApp(0), 0);
    EXPECT_TRUE(QFileInfo(temp).isDir());
    // The close has removed the upload queue, so the pointer in up must not be used from here on.
    EXPECT_EQ(HalvoCoreSessionPeer::Upload(*core), nullptr);
    // The next session finds both unfinished tasks in the store again.
    ASSERT_EQ(Activate(*core, server.port(), "tok-1").result, 0);
    // The holds were not lifted, so neither task can finish and drop out of the queue before this
    // count.
    EXPECT_EQ(HalvoCoreSessionPeer::Upload(*core)->TaskQueueSize(), 2);
    // The limit of 2 was set on the old queue and does not carry over. A count of 0 is fine too,
    // as the scheduler may not have started a file yet.
    EXPECT_LE(HalvoCoreSessionPeer::Upload(*core)->getConcurrentTaskNum(), 1);
}

// ---- task and package event queues --------------------------------------------

TEST_F(EventsTest, KeepAliveGetsTheLatestEventOfEachTask)
{
    HoldSchedulers();
    HalvoCoreSessionPeer::TaskEventIn(*core, "t1", 0, 5, 0);
    HalvoCoreSessionPeer::TaskEventIn(*core, "t2", 3, 4, 0);
    HalvoCoreSessionPeer::TaskEventIn(*core, "t1", 0, 6, 0);
    HalvoCoreSessionPeer::TaskEventIn(*core, "t1", 0, 7, 0);
    QList<PackageEvent> p;
    QList<TaskEvent> latest;
    QList<RealTimeTask> tasks;
    ASSERT_EQ(core->KeepAlive(p, latest, tasks), 0);
    // Four events for two tasks leave two entries, in the order of the surviving events: t2 with
    // event 4 arrived second and t1 with event 7 fourth, so t2 comes first.
    ASSERT_EQ(latest.size(), 2);
    EXPECT_EQ(latest.at(0).taskID, "t2");
    EXPECT_EQ(latest.at(0).paramint, 3);
    EXPECT_EQ(latest.at(1).taskID, "t1");
    EXPECT_EQ(latest.at(1).event, 7);
    QList<TaskEvent> all;
    // This list is separate from the one KeepAlive empties: all four events are still there,
    // unmerged.
    ASSERT_EQ(core->GetAliveInfo(all, tasks), 0);
    EXPECT_EQ(all.size(), 4);
    latest.clear();
    ASSERT_EQ(core->KeepAlive(p, latest, tasks), 0);
    EXPECT_TRUE(latest.isEmpty());

    // The list nothing reads keeps only the newest events.
    for (int i = 0; i < kMaxAllTaskEvents + 100; ++i)
        HalvoCoreSessionPeer::TaskEventIn(*core, QStringLiteral("bulk%1").arg(i), 0, 1, 0);
    all.clear();
    ASSERT_EQ(core->GetAliveInfo(all, tasks), 0);
    ASSERT_EQ(all.size(), kMaxAllTaskEvents);
    EXPECT_EQ(all.last().taskID, QStringLiteral("bulk%1").arg(kMaxAllTaskEvents + 99));

    // After the close, task events are dropped.
    ASSERT_EQ(core->CloseActiveApp(0), 0);
    HalvoCoreSessionPeer::TaskEventIn(*core, "late", 0, 5, 0);
    // The empty answer of the new session also shows that the bulk events, not fetched before the
    // close, did not carry over.
    ASSERT_EQ(Activate(*core, server.port(), "tok-1").result, 0);
    latest.clear();
    ASSERT_EQ(core->KeepAlive(p, latest, tasks), 0);
    EXPECT_TRUE(latest.isEmpty());
}

TEST_F(EventsTest, NewPackageDownloadRetriesOnATimerWhileTheGuiRuns)
{
    int attempts = 0;
    HalvoCoreSessionPeer::Session(*core).autoDownload = [&](const QString& pkg) {
        EXPECT_EQ(pkg, "pk-new");
        ++attempts;
        return IsOutNetwork() ? 13 : 0;
    };
    HalvoCoreSessionPeer::Session(*core).timing.autoDownloadRetryMs = 20;
    {
        std::lock_guard<std::mutex> l(m_mutex_network);
        m_OutNetwork = true;
    }
    HalvoCoreSessionPeer::PackageEvent(*core, "pk-new", 512);
    // The first attempt runs at once and answers 13; the call returns.
    EXPECT_EQ(attempts, 1);
    ASSERT_TRUE(WaitFor([&] { return attempts >= 3; }));
    // The online event is served between attempts and clears the flag; the
    // next attempt succeeds and ends the retries.
    emit core->sig_online();
    ASSERT_TRUE(WaitFor([] { return !IsOutNetwork(); }));
    const int afterOnline = attempts;
    ASSERT_TRUE(WaitFor([&] { return attempts == afterOnline + 1; }));
    // Five retry intervals of 20 ms: a timer still active would be overdue and fire in
    // processEvents, raising the count.
    QThread::msleep(100);
    QCoreApplication::processEvents();
    EXPECT_EQ(attempts, afterOnline + 1);
}

TEST_F(EventsTest, NewPackageDownloadGivesUpAfterSixtyAttempts)
{
    int attempts = 0;
    HalvoCoreSessionPeer::Session(*core).autoDownload = [&](const QString&) {
        ++attempts;
        return 13;
    };
    HalvoCoreSessionPeer::Session(*core).timing.autoDownloadRetryMs = 1;
    HalvoCoreSessionPeer::PackageEvent(*core, "pk-lost", 512);
    ASSERT_TRUE(WaitFor([&] { return attempts == 60; }));
    QThread::msleep(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(attempts, 60);
    const QByteArray log = ReadAll(TraceLogPathForToday());
    EXPECT_TRUE(log.contains("CreateDownloadTask pk-lost, error 13, retrying 60/60"));
    EXPECT_TRUE(log.contains("CreateDownloadTask pk-lost, error 13, retrying 1/60"));
    EXPECT_TRUE(log.contains("CreateDownloadTask pk-lost fail, error 13, loss packet"));

    // Plan mode 1: the event is queued, no download is tried.
    HalvoCoreSessionPeer::SetDownloadPlanMode(*core, 1);
    HalvoCoreSessionPeer::PackageEvent(*core, "pk-held", 512);
    EXPECT_EQ(attempts, 60);
    QList<PackageEvent> p;
    QList<TaskEvent> t;
    QList<RealTimeTask> tasks;
    ASSERT_EQ(core->KeepAlive(p, t, tasks), 0);
    // pk-lost is still in the list, although its download was given up, so pk-held comes second.
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p.at(1).pkgID, "pk-held");
}

}  // namespace
