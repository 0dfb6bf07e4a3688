#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <memory>

#include "DispatchTestSupport.h"
#include "HalvoCache.h"
#include "HalvoDao.h"
#include "HalvoDownloadDispatch.h"
#include "HalvoUploadDispatch.h"

namespace {

// Schedulers whose threads idle (network out, no free slot) and whose
// library calls fail (no session): the cache sees exactly the queued tasks.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetOutNetwork(true);
        DispatchTiming t;
        t.outNetworkPauseMs = 5;
        m_up = std::make_unique<HalvoUploadDispatch>(&m_link, nullptr, nullptr, 1, t);
        m_down = std::make_unique<HalvoDownloadDispatch>(&m_link, nullptr, nullptr, 1, QStringLiteral("/tmp/d"), t);
        m_up->AppendDispatchTask(MakeTask(QStringLiteral("u1"), 2));
        m_up->AppendDispatchTask(MakeTask(QStringLiteral("u2"), 1, 0));
        m_down->AppendDispatchTask(MakeTask(QStringLiteral("d1"), 1, 3, 1));
        // Their one slot counts as taken, so the threads never pick a task,
        // also while StartCache lets the network flag down for a moment.
        m_up->ConcurrentIncrease();
        m_down->ConcurrentIncrease();
    }
    void TearDown() override
    {
        m_cache.reset();
        m_up.reset();
        m_down.reset();
        SetOutNetwork(false);
    }
    void StartCache(int refreshMs = HalvoCache::kRefreshMs)
    {
        m_cache = std::make_unique<HalvoCache>(nullptr, refreshMs);
        SetOutNetwork(false); // refreshes read the flag; the threads only pause on it
        m_cache->StartUpdate(m_up.get(), m_down.get());
        SetOutNetwork(true);
    }
    static QStringList Ids(const QList<RealTimeTask>& l)
    {
        QStringList out;
        for (const RealTimeTask& t : l)
            out << t.taskId;
        return out;
    }

    TestCoreLink m_link;
    std::unique_ptr<HalvoDispatch> m_up;
    std::unique_ptr<HalvoDispatch> m_down;
    std::unique_ptr<HalvoCache> m_cache;
};

} // namespace

TEST_F(CacheTest, StartUpdateFillsBothListsAtOnce)
{
    StartCache();
    QList<RealTimeTask> up, down;
    m_cache->GetUnfinishedUploadTaskList(up);
    m_cache->GetUnfinishedDownloadTaskList(down);
    EXPECT_EQ(Ids(up), (QStringList{QStringLiteral("u1"), QStringLiteral("u2")}));
    EXPECT_EQ(Ids(down), QStringList{QStringLiteral("d1")});
    EXPECT_EQ(up[0].taskState, 3);
    EXPECT_EQ(up[1].taskState, 0);
    EXPECT_EQ(up[0].taskSize, 200u);
    EXPECT_TRUE(m_cache->IsNeedUpdate());
}

TEST_F(CacheTest, StatePatchesAndTheirReplacementAtTheNextRefresh)
{
    StartCache();
    const QString u1 = QStringLiteral("u1");
    RealTimeTask t;
    struct Patch {
        int state;
        int error;
        int expectState;
        int expectFlag;
        float expectPercent;
    } patches[] = {
        {1, 9, 1, 0, 0.0f},   // states 0 and 1 change only the state
        {3, 44, 3, 44, 0.0f}, // interrupted records the error
        {4, 7, 4, 44, 100.0f}, // stopped shows 100 % and keeps the flag
    };
    for (const Patch& p : patches) {
        EXPECT_EQ(m_cache->SetUploadTaskState(u1, p.state, p.error), 0);
        ASSERT_EQ(m_cache->GetUploadTask(u1, t), 0);
        EXPECT_EQ(t.taskState, p.expectState);
        EXPECT_EQ(t.transferFlag, p.expectFlag);
        EXPECT_EQ(t.percent, p.expectPercent);
    }
    EXPECT_EQ(m_cache->SetUploadTaskState(QStringLiteral("none"), 1, 0), 0);
    m_cache->SetDownloadTaskNoDownloadable(QStringLiteral("d1"));
    ASSERT_EQ(m_cache->GetDownloadTask(QStringLiteral("d1"), t), 0);
    EXPECT_EQ(t.taskState, 0);
    EXPECT_EQ(t.transferFlag, 1);

    // While the network is out the refresh keeps the patched copy.
    m_cache->onUpdateUploadTaskCache();
    ASSERT_EQ(m_cache->GetUploadTask(u1, t), 0);
    EXPECT_EQ(t.taskState, 4);
    SetOutNetwork(false);
    m_cache->onUpdateUploadTaskCache();
    SetOutNetwork(true);
    ASSERT_EQ(m_cache->GetUploadTask(u1, t), 0);
    EXPECT_EQ(t.taskState, 3); // the scheduler's value again
}

TEST_F(CacheTest, ListOperations)
{
    StartCache();
    RealTimeTask extra;
    extra.taskId = QStringLiteral("new");
    extra.taskName = QStringLiteral("first");
    m_cache->NewUploadTask(extra);
    extra.taskName = QStringLiteral("second");
    m_cache->NewUploadTask(extra); // same id: kept as it was
    RealTimeTask t;
    ASSERT_EQ(m_cache->GetUploadTask(QStringLiteral("new"), t), 0);
    EXPECT_EQ(t.taskName, QStringLiteral("first"));

    m_cache->SetUploadTaskState(QStringLiteral("u2"), 1, 0);
    QList<RealTimeTask> uploading;
    RealTimeTask before;
    before.taskId = QStringLiteral("kept");
    uploading << before;
    m_cache->GetUploadingTaskList(uploading);
    EXPECT_EQ(Ids(uploading), (QStringList{QStringLiteral("kept"), QStringLiteral("u2")}));

    m_cache->RemoveUploadTask(QStringLiteral("u1"));
    QList<RealTimeTask> all{before};
    m_cache->GetUnfinishedUploadTaskList(all); // replaces the caller's list
    EXPECT_EQ(Ids(all), (QStringList{QStringLiteral("u2"), QStringLiteral("new")}));
    EXPECT_EQ(m_cache->GetUploadTask(QStringLiteral("u1"), t), -1);
}

TEST_F(CacheTest, StopUpdateEmptiesUntilTheNextStart)
{
    StartCache();
    m_cache->StopUpdate();
    QList<RealTimeTask> up;
    m_cache->GetUnfinishedUploadTaskList(up);
    EXPECT_TRUE(up.isEmpty());
    RealTimeTask t;
    EXPECT_EQ(m_cache->GetUploadTask(QStringLiteral("u1"), t), -1);
    EXPECT_FALSE(m_cache->IsNeedUpdate());
    SetOutNetwork(false);
    m_cache->onUpdateUploadTaskCache(); // a tick after the stop does nothing
    SetOutNetwork(true);
    m_cache->GetUnfinishedUploadTaskList(up);
    EXPECT_TRUE(up.isEmpty());
    // The schedulers may go now; a later tick must not touch them.
    m_up.reset();
    m_down.reset();
    SetOutNetwork(false);
    m_cache->onUpdateDownloadTaskCache();
}

TEST_F(CacheTest, TimerRefreshesOnTheCacheThread)
{
    StartCache(20);
    SetOutNetwork(false);
    m_up->AppendDispatchTask(MakeTask(QStringLiteral("u3"), 1));
    // The timers live on this thread: run its event loop while waiting.
    EXPECT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        RealTimeTask t;
        return m_cache->GetUploadTask(QStringLiteral("u3"), t) == 0;
    }));
    SetOutNetwork(true);
}
