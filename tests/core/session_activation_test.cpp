// Activation, keep-alive, close, heartbeat and the network and session
// events of HalvoCore against the library stand-in and the development
// server.
#include "session_test_support.h"

#include "core/base/trace_log.h"

#include "core/base/network_out.h"
#include "core/task_creation.h"
#include "halvo_core_peer.h"
#include "platform/browser_active.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTime>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Adds the usual login to the fixture: the token tok-1 belongs to user u1, and tok-2 is used where
// a second user is needed.
class SessionTest : public SessionFixture {
protected:
    Activation ActivateU1(int force = 0) { return Activate(*core, server.port(), "tok-1", force); }
};

// Polls once and drops the lists, for tests that need just the result code. A successful poll also
// renews the time that the heartbeat measures from.
int KeepAliveOnce(HalvoCore& core)
{
    QList<PackageEvent> p;
    QList<TaskEvent> t;
    QList<RealTimeTask> tasks;
    return core.KeepAlive(p, t, tasks);
}

// Reads the mode of the entry itself, since lstat does not follow a link. The mask keeps the
// set-id and sticky bits, so an extra one fails an exact comparison, and so does a missing path,
// which gives 0.
mode_t ModeOf(const QString& path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(SessionTest, ActivationBuildsTheSessionAndAnUnpredictableKey)
{
    // Attached before the activation, because the signal is sent while that call runs.
    QSignalSpy active(core.get(), &HalvoCore::sig_usrActiveApp);
    const Activation a = ActivateU1();
    ASSERT_EQ(a.result, 0);
    EXPECT_TRUE(core->IsActive());
    EXPECT_EQ(core->IsActiveNow(), 0);
    ASSERT_EQ(active.count(), 1);
    EXPECT_EQ(active.at(0).at(0).toString(), "u1");
    EXPECT_EQ(a.appVersion, "1.0.14");

    // At least 128 random bits, never built from the login token.
    EXPECT_GE(a.key.size(), 32);
    EXPECT_FALSE(a.key.contains("tok-1"));
    EXPECT_EQ(core->Authentication(a.key), 0);
    // A key that is one character short is refused with 9, so a matching beginning is not enough.
    EXPECT_EQ(core->Authentication(a.key.left(a.key.size() - 1)), 9);
    EXPECT_EQ(core->Authentication(QString()), 9);

    const QString temp = HalvoCoreSessionPeer::TempDir(*core);
    ASSERT_FALSE(temp.isEmpty());
    EXPECT_EQ(ModeOf(temp), 0700u);
    EXPECT_EQ(ModeOf(QFileInfo(temp).absolutePath()), 0700u);
    EXPECT_TRUE(temp.endsWith("/u1"));
    // In the client's own cache folder, not the shared temporary folder.
    EXPECT_EQ(temp, QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/temp/u1");
    // The inner call strips the file name, so this asks for the log's folder and not for a log
    // file.
    EXPECT_TRUE(QFileInfo(QFileInfo(HalvoCoreSessionPeer::ClientLog(*core)).absolutePath()).isDir());
    EXPECT_NE(HalvoCoreSessionPeer::Dao(*core), nullptr);
    EXPECT_NE(HalvoCoreSessionPeer::SmallFiles(*core), nullptr);
    EXPECT_TRUE(HalvoCoreSessionPeer::Watch(*core)->IsNeedUpdate());
    EXPECT_EQ(KeepAliveOnce(*core), 0);
    EXPECT_EQ(core->GetCurrentUserName(), "alice");

    // A second session gets a different key.
    ASSERT_EQ(core->CloseActiveApp(0), 0);
    const Activation b = ActivateU1();
    ASSERT_EQ(b.result, 0);
    // Same user and same token, yet a new key: it belongs to the session and not to the login.
    EXPECT_NE(a.key, b.key);
}

// The user's records and logs are private whatever the umask: every
// folder the activation makes is 0700, every file it and the library make
// in them 0600; a data folder left readable by an older client is closed.
TEST_F(SessionTest, UserFoldersAndRecordsArePrivate)
{
    // With this mask a plain create would give 0755 folders and 0644 files, so the private modes
    // checked below must have been set on purpose. The mask belongs to the whole process and is
    // put back right after the activation, before an assertion can leave the test.
    const mode_t oldMask = umask(022);
    const QString data = appData.appDataPath();
    TraceDebug("a line in the trace log");
    // Plays the older client's folder: the activation has to tighten one that exists, not just
    // create new ones correctly.
    chmod(QFile::encodeName(data).constData(), 0755);
    const Activation a = ActivateU1();
    umask(oldMask);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(ModeOf(data), 0700u);
    for (const char* folder : {"u1", "u1/data", "u1/data/4", "u1/logs", "u1/q5wr", "msg"})
        EXPECT_EQ(ModeOf(data + "/" + folder), 0700u) << folder;
    const QString day = QDate::currentDate().toString("yyyy-MM-dd");
    const QString files[] = {data + "/u1/data/4/task_record.db", data + "/u1/data/4/file_record.db",
                             data + "/u1/logs/" + day + ".log", data + "/u1/q5wr/" + day + ".log",
                             TraceLogPathForToday()};
    for (const QString& file : files) {
        EXPECT_TRUE(QFileInfo(file).isFile()) << file.toStdString();
        EXPECT_EQ(ModeOf(file), 0600u) << file.toStdString();
    }
    // The stores made their tables in them all the same.
    const std::pair<const char*, const char*> stores[] = {{"task_record.db", "dispatch_task"},
                                                          {"file_record.db", "file_download"}};
    // The inner block ends the life of db before removeDatabase runs, since Qt wants no connection
    // object left in use at that point. The name of its own keeps this connection apart from those
    // of the stores.
    for (const auto& [file, table] : stores) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "privacy-check");
            db.setDatabaseName(data + "/u1/data/4/" + file);
            ASSERT_TRUE(db.open()) << file;
            EXPECT_TRUE(db.tables().contains(table)) << file;
        }
        QSqlDatabase::removeDatabase("privacy-check");
    }
    // Whatever else is there (journals of the databases): owner-only too.
    QDirIterator it(data, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Tests the group and other bits alone, so one check fits folders with 0700 and files with
        // 0600.
        EXPECT_EQ(ModeOf(path) & 077, 0u) << path.toStdString();
    }
}

TEST_F(SessionTest, SameTokenOtherTokenAndForce)
{
    const Activation a = ActivateU1();
    ASSERT_EQ(a.result, 0);
    // The same token answers the kept key, with or without force.
    for (int force : {0, 1}) {
        const Activation again = ActivateU1(force);
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.key, a.key);
    }
    // Another token without force: 18 and the running-transfer count.
    const Activation other = Activate(*core, server.port(), "tok-2", 0);
    // The refusal leaves the running session as it was: user u1 stays, and the first key is still
    // accepted.
    EXPECT_EQ(other.result, 18);
    EXPECT_EQ(other.taskNumber, 0);
    EXPECT_EQ(HalvoCoreSessionPeer::UserId(*core), "u1");
    EXPECT_EQ(core->Authentication(a.key), 0);

    // With force the old session closes first, then the new one opens.
    QStringList order;
    // Declared after order and so destroyed before it, which means that no slot can write to a
    // dead list.
    QObject receiver;  // the connections end with the test
    QObject::connect(core.get(), &HalvoCore::sig_usrCloseActiveApp, &receiver,
                     [&](const QString& id) { order << "close:" + id; });
    QObject::connect(core.get(), &HalvoCore::sig_usrActiveApp, &receiver,
                     [&](const QString& id) { order << "active:" + id; });
    const Activation forced = Activate(*core, server.port(), "tok-2", 1);
    ASSERT_EQ(forced.result, 0);
    EXPECT_EQ(order, (QStringList{"close:u1", "active:u2"}));
    EXPECT_NE(forced.key, a.key);
    // A forced change of user replaces the key, unlike a plain close, after which the old key is
    // still accepted.
    EXPECT_EQ(core->Authentication(a.key), 9);
}

TEST_F(SessionTest, UnknownTokenLeavesNoSession)
{
    const Activation a = Activate(*core, server.port(), "nobody");
    // The library's own token error reaches the caller unchanged, without the shift that the
    // server queries apply.
    EXPECT_EQ(a.result, HLVC_E_TOKEN);
    EXPECT_FALSE(core->IsActive());
    EXPECT_EQ(KeepAliveOnce(*core), 1);
}

// ---- a failure at every step --------------------------------------------

// Which library call fails, and at which of its calls.
struct FailPlan {
    // Compared with the names that the functions below hand to FailNow. A name that none of them
    // uses, such as "none", switches failing off.
    const char* step;
    int call;    // 1-based call of that function within the activation
    // Answered in place of the library's result. A failed open has no code to return, just a null
    // handle, which the activation itself has to turn into 7.
    int code;
};
// Plain functions stand in for the library's, so the plan and its counter live in globals. Set the
// plan before one of these functions runs, and reset the counter with it.
FailPlan g_plan;
int g_calls = 0;
bool g_userIdUnsafe = false;

// Counts calls of the planned function alone and fails exactly one. With {"setOpt", 5, 3} calls to
// getOpt leave the counter untouched, the first four setOpt calls reach the library, the fifth
// answers 3, and a sixth would pass again because 6 is not 5.
bool FailNow(const char* step)
{
    if (std::strcmp(g_plan.step, step) != 0)
        return false;
    return ++g_calls == g_plan.call;
}

HLVC_HANDLE FailOpen(int https, const char* domain, int port)
{
    return FailNow("open") ? nullptr : HLVC_Open(https, domain, port);
}
int FailGetOpt(HLVC_HANDLE h, int id, void* buf, int size)
{
    // Comes before FailNow, so a faked user id does not move the call counter. The answer is a
    // success with an unusable name, not a failed call.
    if (g_userIdUnsafe && id == HLVC_OPT_USER_ID) {
        std::strcpy(static_cast<char*>(buf), "..");
        return 0;
    }
    return FailNow("getOpt") ? g_plan.code : HLVC_GetOpt(h, id, buf, size);
}
int FailSetOpt(HLVC_HANDLE h, int id, const void* value, int length)
{
    return FailNow("setOpt") ? g_plan.code : HLVC_SetOpt(h, id, value, length);
}
int FailUsrDB(HLVC_HANDLE h, const char* path)
{
    return FailNow("usrDB") ? g_plan.code : HLVC_RegistUsrDB(h, path);
}
int FailIO(HLVC_HANDLE h, int side, const IOCallbackTable* table)
{
    return FailNow("io") ? g_plan.code : HLVC_SetIOCallbacks(h, side, table);
}
int FailNotifier(HLVC_HANDLE h, HLVC_Notifier n, void* ctx)
{
    return FailNow("notifier") ? g_plan.code : HLVC_RegistNotifier(h, n, ctx);
}

TEST_F(SessionTest, EveryFailingStepUndoesWhatItMade)
{
    // The calls to setOpt are hit at the start, in the middle and late, and both calls to
    // setIOCallbacks are hit, so the undo is tried with different amounts already built.
    const FailPlan plans[] = {
        {"open", 1, 7},       {"getOpt", 1, 9},  {"setOpt", 1, 3},  {"setOpt", 5, 3},
        {"setOpt", 9, 3},     {"usrDB", 1, 5},   {"io", 1, 3},      {"io", 2, 3},
        {"notifier", 1, 3},
    };
    // The table belongs to the core and stays replaced for all rounds; the functions pass every
    // unplanned call on to the library.
    HalvoSessionSupport& s = HalvoCoreSessionPeer::Session(*core);
    s.lib.open = FailOpen;
    s.lib.getOpt = FailGetOpt;
    s.lib.setOpt = FailSetOpt;
    s.lib.registUsrDB = FailUsrDB;
    s.lib.setIOCallbacks = FailIO;
    s.lib.registNotifier = FailNotifier;
    for (const FailPlan& plan : plans) {
        SCOPED_TRACE(std::string(plan.step) + " #" + std::to_string(plan.call));
        g_plan = plan;
        g_calls = 0;
        // Made anew in each round, so the counts start at zero for every plan.
        QSignalSpy active(core.get(), &HalvoCore::sig_usrActiveApp);
        QSignalSpy closed(core.get(), &HalvoCore::sig_usrCloseActiveApp);
        const Activation a = ActivateU1();
        EXPECT_EQ(a.result, plan.code);
        EXPECT_FALSE(core->IsActive());
        EXPECT_EQ(HalvoCoreSessionPeer::Upload(*core), nullptr);
        EXPECT_EQ(HalvoCoreSessionPeer::Download(*core), nullptr);
        EXPECT_EQ(HalvoCoreSessionPeer::Dao(*core), nullptr);
        EXPECT_EQ(HalvoCoreSessionPeer::SmallFiles(*core), nullptr);
        EXPECT_FALSE(HalvoCoreSessionPeer::Watch(*core)->IsNeedUpdate());
        // 1 means no session: after a failed activation no close reason waits for the poll.
        EXPECT_EQ(KeepAliveOnce(*core), 1);
        // Only the notifier step comes after the session was marked active.
        const bool late = std::strcmp(plan.step, "notifier") == 0;
        // Listeners see signals in pairs: a session that was announced and then failed is also
        // announced as closed, and one that failed earlier is not mentioned at all.
        EXPECT_EQ(active.count(), late ? 1 : 0);
        EXPECT_EQ(closed.count(), late ? 1 : 0);

        // The library session was ended: a plain activation works again on
        // the same handle (a live session would answer "active already").
        g_plan = FailPlan{"none", 0, 0};
        const Activation ok = ActivateU1();
        // Stops the test on failure, because the next round needs this session opened and closed.
        ASSERT_EQ(ok.result, 0);
        ASSERT_EQ(core->CloseActiveApp(0), 0);
    }
}

TEST_F(SessionTest, UserIdThatIsNoSingleFolderNameFailsClearly)
{
    HalvoCoreSessionPeer::Session(*core).lib.getOpt = FailGetOpt;
    g_plan = FailPlan{"none", 0, 0};
    // ".." would lead out of the folder that holds the users' data, so the activation must refuse
    // it with 14 before it builds paths from it.
    g_userIdUnsafe = true;
    const Activation a = ActivateU1();
    // Cleared at once, since the flag is global and would spoil every later activation through
    // FailGetOpt.
    g_userIdUnsafe = false;
    EXPECT_EQ(a.result, 14);
    EXPECT_FALSE(core->IsActive());
    EXPECT_EQ(HalvoCoreSessionPeer::Dao(*core), nullptr);
    // The refusal leaves nothing behind: the same core takes a proper id straight after.
    EXPECT_EQ(ActivateU1().result, 0);
}

// ---- close ------------------------------------------------------------------

TEST_F(SessionTest, DesktopCloseReportsNineteenOnceAndKeepsTheKey)
{
    const Activation a = ActivateU1();
    ASSERT_EQ(a.result, 0);
    // Taken while the session is open, to have the path for the checks after the close.
    const QString temp = HalvoCoreSessionPeer::TempDir(*core);
    ASSERT_TRUE(QFileInfo(temp).isDir());
    EXPECT_EQ(core->CloseActiveApp(19), 0);
    EXPECT_FALSE(core->IsActive());
    // With no upload task queued the temporary folder goes, and the folder
    // above it that the activation made with it.
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(temp).path()));
    EXPECT_EQ(core->Authentication(a.key), 0);
    // The reason 19 is handed out by one poll and is then used up; from there on the answer is the
    // plain 1 for no session.
    EXPECT_EQ(KeepAliveOnce(*core), 19);
    EXPECT_EQ(KeepAliveOnce(*core), 1);
    EXPECT_EQ(core->CloseActiveApp(0), 1);
    QList<QString> files;
    EXPECT_EQ(core->ChooseLocalFiles(files), 1);
}

TEST_F(SessionTest, HeartbeatClosesAfterMoreThan120Seconds)
{
    qint64 now = 1000000;
    // The core reads the time through this function, so the test moves it by adding to now.
    HalvoCoreSessionPeer::Session(*core).clock = [&now] { return now; };
    ASSERT_EQ(ActivateU1().result, 0);
    // Exactly 120 seconds without a poll is still allowed. The poll below then restarts the count,
    // so it takes another 121 to pass the limit.
    now += 120;
    HalvoCoreSessionPeer::Heartbeat(*core);
    EXPECT_TRUE(core->IsActive());
    EXPECT_EQ(KeepAliveOnce(*core), 0);  // stamps now
    now += 121;
    {
        // The flag is shared with other threads, so it is written under its mutex, and the lock is
        // released before the heartbeat is called.
        std::lock_guard<std::mutex> l(m_mutex_network);
        m_OutNetwork = true;
    }
    HalvoCoreSessionPeer::Heartbeat(*core);
    EXPECT_TRUE(core->IsActive());  // nothing while the network is out
    {
        std::lock_guard<std::mutex> l(m_mutex_network);
        m_OutNetwork = false;
    }
    HalvoCoreSessionPeer::Heartbeat(*core);
    // The same 121 seconds close the session as soon as the network is back: the outage holds the
    // check off but does not restart the count.
    EXPECT_FALSE(core->IsActive());
    EXPECT_EQ(KeepAliveOnce(*core), 1);
}

TEST_F(SessionTest, HeartbeatTimerRunsTheCheck)
{
    qint64 now = 5000;
    HalvoCoreSessionPeer::Session(*core).clock = [&now] { return now; };
    ASSERT_EQ(ActivateU1().result, 0);
    now += 500;
    // The limit is already passed by now, so the first tick must close. The short interval spares
    // the real wait, and the check is reached through the timer here, not called directly as in
    // the test above.
    HalvoCoreTestPeer::HeartTimer(*core)->setInterval(10);
    EXPECT_TRUE(WaitFor([&] { return !core->IsActive(); }));
}

TEST_F(SessionTest, PlannedUploadStartsOncePerArming)
{
    ASSERT_EQ(ActivateU1().result, 0);
    HalvoDispatch* up = HalvoCoreSessionPeer::Upload(*core);
    // With the dispatcher's own thread ended, the heartbeat and the test are what moves the file
    // state, so the values read below hold still.
    up->StopThread();
    up->Wait();
    auto* t = new DispatchTask;
    t->task_id = "planned";
    auto* f = new DispatchFile;
    f->fileID = "fl-planned";
    f->task_id = "planned";
    f->fileState = 3;  // a new task waits for its start
    t->files.append(f);
    up->AppendDispatchTask(t);
    // Gives -1 for an unknown file, which cannot be mistaken for the states 0 and 3 that the test
    // expects.
    auto state = [&] {
        RealTimeFile rf;
        return up->GetRealTimeFile("fl-planned", rf) == 0 ? rf.fileState : -1;
    };
    // Mode 2 with a time already passed: the next tick starts every task.
    HalvoCoreSessionPeer::SetUploadPlan(*core, 2, "00:00:00", true);
    HalvoCoreSessionPeer::Heartbeat(*core);
    EXPECT_EQ(state(), 0);
    EXPECT_FALSE(HalvoCoreSessionPeer::UploadPlanPending(*core));
    // Not again until the plan is armed anew.
    QString task;
    // Puts the file back to waiting. The plan's time is still passed, so the pending flag alone
    // keeps the second tick from starting it.
    up->UpdateFileState("fl-planned", 3, 0, task);
    HalvoCoreSessionPeer::Heartbeat(*core);
    EXPECT_EQ(state(), 3);
    // A time not yet reached today starts nothing.
    const QTime later = QTime::currentTime().addSecs(3600);
    // QTime wraps at midnight: at 23:30 an hour later is 00:30, which counts as already passed.
    // The part is skipped then, as there is no later time today to test with.
    if (later > QTime::currentTime()) {
        HalvoCoreSessionPeer::SetUploadPlan(*core, 2, later.toString("hh:mm:ss"), true);
        HalvoCoreSessionPeer::Heartbeat(*core);
        EXPECT_EQ(state(), 3);
        EXPECT_TRUE(HalvoCoreSessionPeer::UploadPlanPending(*core));
    }
}

int g_browserCalls = 0;

TEST_F(SessionTest, BrowserTypeElevenCallsTheShell)
{
    // The core calls the registered function, and that one calls the target set below, which here
    // just counts.
    core->RegisterBrowserActive(func_browserActive);
    SetBrowserActiveTarget([] { ++g_browserCalls; });
    ASSERT_EQ(Activate(*core, server.port(), "tok-1", 0, 0).result, 0);
    EXPECT_EQ(g_browserCalls, 0);
    ASSERT_EQ(core->CloseActiveApp(0), 0);
    // The last argument is the browser type: 0 above left the counter alone, and 11 raises it to
    // 1.
    ASSERT_EQ(Activate(*core, server.port(), "tok-1", 0, 11).result, 0);
    EXPECT_EQ(g_browserCalls, 1);
    // The target is not part of the core and would stay set for later tests.
    SetBrowserActiveTarget(nullptr);
}

// ---- network and session events ---------------------------------------

TEST_F(SessionTest, OfflineAndOnlineThroughTheLibrary)
{
    ASSERT_EQ(ActivateU1().result, 0);
    QSignalSpy disconnect(core.get(), &HalvoCore::sig_networkDisconnect);
    EXPECT_EQ(hlvc_ctl_inject_event("u1", HLVC_EVT_OFFLINE, 1006, nullptr, nullptr, nullptr), 1);
    // The event takes effect on its own time after the injection, so the test waits for the flag
    // before it looks at the results.
    ASSERT_TRUE(WaitFor([] { return IsOutNetwork(); }));
    EXPECT_EQ(disconnect.count(), 1);
    QList<QString> files;
    EXPECT_EQ(core->ChooseLocalFiles(files), 13);
    EXPECT_EQ(core->SessionGuard(), 13);
    // Keep-alive still answers while the network is out; the other poll not.
    EXPECT_EQ(KeepAliveOnce(*core), 0);
    QList<TaskEvent> events;
    QList<RealTimeTask> tasks;
    // Here 13 means that the network is out, while the session itself goes on.
    EXPECT_EQ(core->GetAliveInfo(events, tasks), 13);
    hlvc_ctl_inject_event("u1", HLVC_EVT_ONLINE, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([] { return !IsOutNetwork(); }));
    // Coming back online needs no new activation: the same session simply passes the guard again.
    EXPECT_EQ(core->SessionGuard(), 0);
}

TEST_F(SessionTest, KickClosesAndLaterAnswersAreFifteen)
{
    const Activation a = ActivateU1();
    ASSERT_EQ(a.result, 0);
    // Code 1225 ends the session, where 1006 above just marked the network as out.
    hlvc_ctl_inject_event("u1", HLVC_EVT_OFFLINE, 1225, nullptr, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return !core->IsActive(); }));
    EXPECT_TRUE(core->ActiveIsKicked());
    EXPECT_EQ(core->IsActiveNow(), 15);
    EXPECT_EQ(KeepAliveOnce(*core), 15);
    // Asked twice on purpose: unlike the 19 of a desktop close, 15 is not used up by a poll and
    // stays until the next activation call.
    EXPECT_EQ(KeepAliveOnce(*core), 15);
    QList<QString> files;
    EXPECT_EQ(core->ChooseLocalFiles(files), 15);
    EXPECT_EQ(core->Authentication(a.key), 0);
    // The next activation call clears the kick, whatever its outcome.
    EXPECT_EQ(Activate(*core, server.port(), "nobody").result, HLVC_E_TOKEN);
    // The activation failed, so there is still no session, but the answer is 1 and no longer 15.
    EXPECT_EQ(KeepAliveOnce(*core), 1);
}

TEST_F(SessionTest, ReactivationOn1163AndTheFailureLimit)
{
    ASSERT_EQ(ActivateU1().result, 0);
    const std::string path = "/halvo/api/v1/active_app";
    // A successful re-activation resets the count.
    HalvoCoreSessionPeer::SetFailCount(*core, 7);
    HalvoCoreSessionPeer::Offline(*core, 1163);
    EXPECT_EQ(HalvoCoreSessionPeer::FailCount(*core), 0);
    // A re-activation is one POST to this path. An ordinary activation adds none to the count,
    // which is what makes the totals below work out.
    EXPECT_TRUE(WaitFor([&] { return server.server().requestCount("POST", path) == 1u; }));

    // Failures (no answer at all) count up; the 31st event after 30
    // failures closes.
    server.server().script("POST", path, velbrook::devserver::Rule::close());
    // Every round is one failed request and raises the count by one. 30 failures are still
    // tolerated, so the session is open after the loop.
    for (int i = 1; i <= 30; ++i) {
        HalvoCoreSessionPeer::Offline(*core, 1163);
        ASSERT_EQ(HalvoCoreSessionPeer::FailCount(*core), i);
    }
    EXPECT_TRUE(core->IsActive());
    HalvoCoreSessionPeer::Offline(*core, 1163);
    EXPECT_FALSE(core->IsActive());
    // 1 success + 30 failures = 31 requests. The event that closed the session sent none, because
    // the limit is checked before the request.
    EXPECT_TRUE(WaitFor([&] { return server.server().requestCount("POST", path) == 31u; }));

    // Through the library as well: the event reaches the slot.
    server.server().clearScripts();
    ASSERT_EQ(ActivateU1().result, 0);
    hlvc_ctl_inject_event("u1", HLVC_EVT_OFFLINE, 1163, nullptr, nullptr, nullptr);
    EXPECT_TRUE(WaitFor([&] { return server.server().requestCount("POST", path) == 32u; }));
}

// ---- parts against a close on another thread ------------------------------

TEST_F(SessionTest, OtherThreadsNeverSeeFreedParts)
{
    ASSERT_EQ(ActivateU1().result, 0);
    // These are written and read by several threads at once, so both are atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> used{0};
    std::vector<std::thread> threads;
    // Task operations on local API threads.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                // The parts may be used inside this call alone: a close on the main thread must
                // not free them while the function runs. They are fetched anew each time, since a
                // reopened session has new ones.
                core->WithSessionParts([&](const TaskParts&) {
                    HalvoCoreSessionPeer::Upload(*core)->TaskQueueSize();
                    HalvoCoreSessionPeer::Download(*core)->getConcurrentTaskNum();
                    QList<SFile*> records;
                    HalvoCoreSessionPeer::Dao(*core)->SearchSmallFile(&records);
                    // The search fills the list with records that the caller has to delete.
                    qDeleteAll(records);
                    HalvoCoreSessionPeer::SmallFiles(*core)->Size();
                    ++used;
                    return 0;
                });
                QList<PackageEvent> p;
                QList<TaskEvent> t;
                QList<RealTimeTask> tasks;
                // Polls outside the guarded call, so keep-alive itself also meets sessions that
                // are just closing or opening.
                core->KeepAlive(p, t, tasks);
            }
        });
    }
    // Library-thread events into the callback.
    threads.emplace_back([&] {
        NotifierEvent ev{};
        // No task has this file id, so the events run through the callback's lookups without
        // changing a transfer.
        std::strcpy(ev.fileId, "no-such-file");
        ev.error = 5;
        while (!stop) {
            EventCallback(nullptr, HLVC_EVT_UPLOAD_STOP, &ev, core.get());
            EventCallback(nullptr, HLVC_EVT_DOWNLOAD_FINISH, &ev, core.get());
            core->RemoveLocalSmallFileRecord("/nowhere/container");
        }
    });
    for (int round = 0; round < 15; ++round) {
        // Waits until the workers have really used the parts: used must reach 1 in the first round
        // and 43 in the last. Without this the closes could all happen before a worker got in.
        ASSERT_TRUE(WaitFor([&] { return used.load() > round * 3; }));
        ASSERT_EQ(core->CloseActiveApp(0), 0);
        ASSERT_EQ(ActivateU1().result, 0);
    }
    // The threads hold references to locals of this test, so they are told to stop and joined
    // before those go out of scope.
    stop = true;
    for (auto& t : threads)
        t.join();
    // The last round left a session open, so this close still finds one and answers 0.
    EXPECT_EQ(core->CloseActiveApp(0), 0);
}

}  // namespace
