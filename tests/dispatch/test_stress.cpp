// 1000 upload tasks under random stops, starts and moves from several
// threads, with the snapshot cache refreshing beside them; ends with every
// file finished and no slot left taken.
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "DispatchTestSupport.h"
#include "HalvoCache.h"
#include "HalvoDao.h"
#include "HalvoUploadDispatch.h"
#include "LibraryHarness.h"
#include "halvokit/halvokit_control.h"

namespace {

bool OnlyStoppedLeft(HalvoDispatch* d)
{
    QList<RealTimeTask> l;
    d->GetRealTimeTaskList(l);
    for (const RealTimeTask& t : l)
        if (t.taskState != FILE_STOPPED)
            return false;
    return true;
}

} // namespace

TEST(DispatchStress, ThousandTasksUnderRandomOperations)
{
    TestCoreLink link;
    LibraryHarness lib(&link);
    ASSERT_TRUE(lib.ok());
    HalvoDao dao(lib.dir() + QStringLiteral("/task.db"), QString());
    constexpr int kTasks = 1000;
    constexpr int kFiles = 2;

    QStringList taskIds;
    {
        auto d = std::make_unique<HalvoUploadDispatch>(&link, lib.handle(), &dao, 8, QuickTiming(2));
        HalvoCache cache(nullptr, 200);
        lib.Route(d.get(), nullptr);
        for (int i = 0; i < kTasks; ++i) {
            QString pkg;
            const QStringList ids = lib.CreatePackage(kFiles, 8, &pkg);
            ASSERT_EQ(ids.size(), kFiles);
            const QString id = QStringLiteral("S%1").arg(i);
            DispatchTask* t = MakeTaskFromIds(id, ids, pkg, 0, 8);
            ASSERT_TRUE(dao.InsertDispatchTask(t));
            d->AppendDispatchTask(t);
            taskIds << id;
        }
        hlvc_ctl_pace(2, 1); // transfers last a few steps, so stops meet running ones
        cache.StartUpdate(d.get(), nullptr);
        d->StartAllDispatchTask();

        std::atomic<bool> go{true};
        std::vector<std::thread> workers;
        for (int w = 0; w < 3; ++w) {
            workers.emplace_back([&, w] {
                std::mt19937 rng(1234u + static_cast<unsigned>(w));
                std::uniform_int_distribution<int> pick(0, kTasks - 1), op(0, 6);
                while (go.load()) {
                    const QString id = taskIds.at(pick(rng));
                    switch (op(rng)) {
                    case 0: d->StopDispatchTask(id); break;
                    case 1: case 2: d->StartDispatchTask(id); break;
                    case 3: d->MoveDispatchTask2Up(id); break;
                    case 4: d->MoveDispatchTask2Begin(id); break;
                    case 5: d->SetDispatchTaskIndex(pick(rng) % 20, id); break;
                    default: d->MoveDispatchTask2End(id); break;
                    }
                    QList<RealTimeTask> seen;
                    cache.GetUploadingTaskList(seen);
                    QThread::usleep(200);
                }
            });
        }
        QThread::msleep(1500);
        go = false;
        hlvc_ctl_pace(0, 0);
        for (auto& w : workers)
            w.join();

        std::printf("stress: random phase over, %d queued\n", d->TaskQueueSize());
        std::fflush(stdout);
        // Restart whatever the random stops interrupted and let it drain; files
        // the library confirmed as stopped wait for the next session.
        ASSERT_TRUE(WaitUntil(
            [&] {
                QThread::msleep(50); // each look walks the whole queue under its mutex
                d->StartAllDispatchTask();
                return d->TaskQueueSize() == 0 || (OnlyStoppedLeft(d.get()) && d->getConcurrentTaskNum() == 0);
            },
            120000));
        std::printf("stress: drained, %d stopped tasks left\n", d->TaskQueueSize());
        cache.StopUpdate();
        lib.Route(nullptr, nullptr);
        d.reset(); // saves the queue
    }

    // The next session reloads the stopped files as waiting.
    // It starts them while it is built: their events wait for the routing.
    lib.AwaitRoute(true);
    auto d = std::make_unique<HalvoUploadDispatch>(&link, lib.handle(), &dao, 8, QuickTiming(2));
    lib.Route(d.get(), nullptr);
    d->StartAllDispatchTask();
    ASSERT_TRUE(WaitUntil([&] { return d->TaskQueueSize() == 0; }, 120000)) << d->TaskQueueSize();
    EXPECT_TRUE(WaitUntil([&] { return d->getConcurrentTaskNum() == 0; }));
    lib.Route(nullptr, nullptr);
    std::printf("stress: %d finish events, %d stop events\n", lib.finishEvents.load(), lib.stopEvents.load());

    QList<DispatchTask*> open;
    EXPECT_FALSE(dao.SearchDispatchTask(0, false, &open));
    for (DispatchTask* t : open)
        destroy_task(t);
    int total = 0;
    QList<DispatchTask*> done;
    ASSERT_TRUE(dao.SearchFinishedDispatchTask(0, 0, &total, &done));
    EXPECT_EQ(total, kTasks);
    for (DispatchTask* t : done) {
        for (DispatchFile* f : t->files)
            EXPECT_EQ(f->fileState, FILE_FINISHED) << t->task_id.toStdString();
        destroy_task(t);
    }
}
