// A real transfer session for tests: the development server and the
// transfer library stand-in share one temporary store; HalvoCore activates
// against them. Plus test access to the core's session members.
#pragma once

#include "core/halvo_core.h"
#include "core/io_callbacks.h"
#include "core/base/network_out.h"
#include "core/base/trace_log.h"
#include "devserver/dev_server.h"
#include "dispatch/HalvoCache.h"
#include "dispatch/HalvoDao.h"
#include "dispatch/HalvoDispatch.h"
#include "halvokit/halvokit_control.h"
#include "platform/system_watch.h"
#include "short_dispatch_timing.h"
#include "test_dirs.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

struct HalvoCoreSessionPeer {
    static HalvoSessionSupport& Session(HalvoCore& c) { return c.m_session; }
    static HalvoDispatch* Upload(HalvoCore& c) { return c.m_uploadDispatch; }
    static HalvoDispatch* Download(HalvoCore& c) { return c.m_downloadDispatch; }
    static HalvoDao* Dao(HalvoCore& c) { return c.m_dao; }
    static HalvoCache* Cache(HalvoCore& c) { return c.m_cache; }
    static SystemWatch* Watch(HalvoCore& c) { return c.m_watch; }
    static SmallFileContext* SmallFiles(HalvoCore& c) { return c.m_smallFileContext; }
    static HLVC_HANDLE Handle(HalvoCore& c) { return c.m_handle; }
    static QString TempDir(HalvoCore& c) { return c.m_userTempDir; }
    static QString ClientLog(HalvoCore& c) { return c.m_clientLogPath; }
    static QString UserId(HalvoCore& c) { return c.usrID; }
    static void SetFailCount(HalvoCore& c, int n)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        c.m_activeFailCount = n;
    }
    static int FailCount(HalvoCore& c)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        return c.m_activeFailCount;
    }
    static void SetDownloadPlanMode(HalvoCore& c, int mode)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        c.DownloadPlanMode = mode;
    }
    static void SetDownloadDir(HalvoCore& c, const QString& dir)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        c.DownloadDir = dir;
    }
    static void SetSubDirs(HalvoCore& c, bool on)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        c.subDirAccount = c.subDirSender = c.subDirWorkspace = on;
    }
    static void SetUploadPlan(HalvoCore& c, int mode, const QString& time, bool pending)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        c.UploadPlanMode = mode;
        c.UploadPlanTime = time;
        c.m_uploadPlanPending = pending;
    }
    static bool UploadPlanPending(HalvoCore& c)
    {
        std::lock_guard<std::mutex> l(c.m_settingsMutex);
        return c.m_uploadPlanPending;
    }
    static void Heartbeat(HalvoCore& c) { c.onHeartTimeout(); }
    static void Offline(HalvoCore& c, int err) { c.onOffline(err); }
    static void Online(HalvoCore& c) { c.onOnline(); }
    static void PackageEvent(HalvoCore& c, const QString& pkg, int event)
    {
        c.onPackageEvent(pkg, QStringLiteral("proj"), event, 0);
    }
    static void TaskEventIn(HalvoCore& c, const QString& task, int paramint, int event, int error)
    {
        c.onTaskEvent(task, paramint, event, error);
    }
};

// Points the Desktop folder into the test's own configuration folder
// (XDG_CONFIG_HOME, a temporary folder of the test main), so that no test
// writes into the real Desktop.
inline QString UseTestDesktop()
{
    const QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    const QString desktop = config + QStringLiteral("/Desktop");
    WriteAll(config + QStringLiteral("/user-dirs.dirs"),
             QByteArray("XDG_DESKTOP_DIR=\"") + desktop.toUtf8() + "\"\n");
    return desktop;
}

// Serves events until pred holds or the time is up; the result of pred.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 120000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

// One server with two users in a fresh store; HALVOKIT_STORE points at it.
class SessionServer {
public:
    SessionServer()
    {
        velbrook::devserver::Options o;
        o.storeRoot = m_root.path().toStdString();
        m_server = std::make_unique<velbrook::devserver::DevServer>(o);
        m_started = m_server->start();
        qputenv("HALVOKIT_STORE", m_root.path().toUtf8());
        // The per-user temporary folder of this process only (parallel test
        // processes share the application name).
        m_oldTmp = qgetenv("TMPDIR");
        QDir().mkpath(m_root.path() + QStringLiteral("/tmp"));
        qputenv("TMPDIR", (m_root.path() + QStringLiteral("/tmp")).toUtf8());
        if (m_started) {
            m_server->addUser("u1", "alice", "tok-1");
            m_server->addUser("u2", "bob", "tok-2");
        }
    }
    ~SessionServer()
    {
        m_server.reset();
        if (m_oldTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
    }
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;
    bool started() const { return m_started; }
    int port() const { return m_server->port(); }
    velbrook::devserver::DevServer& server() { return *m_server; }
    QString root() const { return m_root.path(); }

private:
    TestDir m_root;
    std::unique_ptr<velbrook::devserver::DevServer> m_server;
    bool m_started = false;
    QByteArray m_oldTmp;
};

// A core with short timings; its schedulers poll quickly.
inline std::unique_ptr<HalvoCore> MakeTestCore()
{
    auto core = std::make_unique<HalvoCore>(QStringLiteral("048B9363A06142C5A433C60B84817050"), 1);
    HalvoSessionSupport& s = HalvoCoreSessionPeer::Session(*core);
    s.timing.autoDownloadRetryMs = 5;
    s.dispatchTiming = ShortDispatchTiming();
    return core;
}

// A test with its own application data, server and core; the network flag
// and the library's test controls are reset afterwards.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.started());
        CloseTraceLog();  // the trace log follows the test's data folder
        core = MakeTestCore();
    }
    void TearDown() override
    {
        hlvc_ctl_reset();
        core.reset();
        std::lock_guard<std::mutex> l(m_mutex_network);
        m_OutNetwork = false;
    }

    ScopedAppData appData;  // own task store and trace log per test
    SessionServer server;
    std::unique_ptr<HalvoCore> core;
};

struct Activation {
    int result = -1;
    QString appVersion;
    QString key;
    int taskNumber = -1;
};

inline Activation Activate(HalvoCore& core, int port, const QString& token, int force = 0,
                           int browserType = 0)
{
    Activation a;
    a.result = core.ActiveApp(0, QStringLiteral("127.0.0.1"), port, token, force, browserType,
                              a.appVersion, a.key, a.taskNumber);
    return a;
}
