// Upload and download plans and the settings that reach a live session.
#include "core/halvo_core.h"
#include "core/base/network_out.h"
#include "core/base/preferences.h"
#include "dispatch/HalvoDispatch.h"
#include "halvo_core_peer.h"
#include "halvokit/halvokit_control.h"
#include "live_session.h"

#include <QSettings>
#include <QTime>

#include <gtest/gtest.h>

namespace {

void SetNetworkOut(bool out)
{
    std::lock_guard<std::mutex> locker(m_mutex_network);
    m_OutNetwork = out;
}

// A new, not yet started upload task of one file that the library holds,
// so once started it stays transferring until it is stopped.
QString HeldUploadTask(LiveUser& user, TestDir& files, const QString& name)
{
    WriteAll(files.file(name), "x");
    QString pkg;
    if (user.core().CreatePackageV3("prj", "T", "", {user.userId()}, {files.file(name)}, {}, 1, pkg) != 0)
        return QString();
    std::vector<FileStat_t> recs;
    if (user.core().GetUploadPackageFiles(pkg, recs) != 0 || recs.empty())
        return QString();
    hlvc_ctl_hold(recs[0].id, 1);
    RealTimeTask task;
    return user.core().CreateUploadTask(pkg, 0, task) == 0 ? task.taskId : QString();
}

int UploadFileState(HalvoCore& core, const QString& taskId)
{
    QList<RealTimeFile> files;
    return core.GetUploadFileList(taskId, files) == 0 && !files.isEmpty() ? files[0].fileState : -1;
}

} // namespace

TEST(Plans, NeedANetworkAndASession)
{
    ScopedAppData appData;
    HalvoCore core(QStringLiteral("048B9363A06142C5A433C60B84817050"), 1);
    EXPECT_EQ(1, core.SetUploadPlan(1, "10:00:00"));
    EXPECT_EQ(1, core.SetDownloadPlan(1));
    SetNetworkOut(true);
    EXPECT_EQ(13, core.SetUploadPlan(1, "10:00:00"));
    EXPECT_EQ(13, core.SetDownloadPlan(1));
    SetNetworkOut(false);
    EXPECT_EQ(0, core.GetUploadPlanMode());
}

TEST(Plans, UploadPlanModesStopStartAndWait)
{
    ScopedAppData appData;
    LiveServer server;
    ASSERT_TRUE(server.ok());
    LiveUser a(server, "ua", "alice");
    ASSERT_EQ(0, a.activation());
    TestDir files;
    HalvoCore& core = a.core();
    const QString first = HeldUploadTask(a, files, "a.bin");
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(3, UploadFileState(core, first)); // new tasks wait for a start

    ASSERT_EQ(0, core.SetUploadPlan(0, "10:00:00"));
    EXPECT_TRUE(WaitFor([&] { return UploadFileState(core, first) == 1; }));
    ASSERT_EQ(0, core.SetUploadPlan(1, "10:00:00"));
    EXPECT_TRUE(WaitFor([&] { return UploadFileState(core, first) == 4; }));

    // A time of day still ahead: uploads are held and wait for the heartbeat.
    if (QTime::currentTime() < QTime(22, 59, 0)) {
        const QString later = QTime::currentTime().addSecs(3600).toString("hh:mm:ss");
        ASSERT_EQ(0, core.SetUploadPlan(2, later));
        EXPECT_TRUE(HalvoCoreTestPeer::UploadPlanPending(core));
        EXPECT_EQ(later, core.GetUploadPlanTime());
    }

    // An unreadable time is stored as midnight, which has passed: a task
    // waiting for its start is started at once.
    const QString second = HeldUploadTask(a, files, "b.bin");
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(3, UploadFileState(core, second));
    ASSERT_EQ(0, core.SetUploadPlan(2, "25:00"));
    EXPECT_FALSE(HalvoCoreTestPeer::UploadPlanPending(core));
    EXPECT_EQ(QStringLiteral("00:00:00"), core.GetUploadPlanTime());
    EXPECT_TRUE(WaitFor([&] { return UploadFileState(core, second) == 1; }));
    const QString taskId = second;

    // Another mode is stored and changes nothing.
    ASSERT_EQ(0, core.SetUploadPlan(5, "10:00:00"));
    EXPECT_EQ(5, core.GetUploadPlanMode());
    EXPECT_EQ(1, UploadFileState(core, taskId));
    ASSERT_EQ(0, core.SetDownloadPlan(2));
    EXPECT_EQ(2, core.GetDownloadPlanMode());

    QSettings ini(PreferencesPath(), QSettings::IniFormat);
    EXPECT_EQ(5, ini.value(PrefKey::UploadPlanMode).toInt());
    EXPECT_EQ(QStringLiteral("10:00:00"), ini.value(PrefKey::UploadPlanTime).toString());
    EXPECT_EQ(2, ini.value(PrefKey::DownloadPlanMode).toInt());
    hlvc_ctl_reset();
}

TEST(Plans, ChangedSettingsReachTheLiveSession)
{
    ScopedAppData appData;
    LiveServer server;
    ASSERT_TRUE(server.ok());
    LiveUser a(server, "ua", "alice");
    ASSERT_EQ(0, a.activation());
    HalvoCore& core = a.core();
    ASSERT_EQ(0, core.SetMaxUploadConcurrentNum(2));
    ASSERT_EQ(0, core.SetMaxDownloadConcurrentNum(3));
    EXPECT_EQ(2, HalvoCoreTestPeer::UploadDispatch(core)->GetMaxConcurrentNum());
    EXPECT_EQ(3, HalvoCoreTestPeer::DownloadDispatch(core)->GetMaxConcurrentNum());
    TestDir dir;
    ASSERT_EQ(0, core.SetDownloadDir(dir.path()));
    EXPECT_EQ(dir.path(), HalvoCoreTestPeer::DownloadDispatch(core)->GetDownloadDir());
    // A refused value reaches neither the file nor the scheduler.
    EXPECT_EQ(2, core.SetMaxUploadConcurrentNum(0));
    EXPECT_EQ(2, HalvoCoreTestPeer::UploadDispatch(core)->GetMaxConcurrentNum());
}
