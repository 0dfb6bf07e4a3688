#include "FileAutoSend.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "AutoSendTestSupport.h"
#include "GateTestSupport.h"
#include "../core/live_session.h"

namespace {

AutoSendTiming Fast()
{
    AutoSendTiming t;
    t.sendPauseMs = 10;
    return t;
}

// The real pass, counted, with a hook after it on the sender's thread.
class CountedPass : public AutoSendPass {
public:
    using AutoSendPass::AutoSendPass;
    std::function<void(int pass, int result)> after;
    std::atomic<int> passes{0};
    std::atomic<int> lastResult{1};
    int Run() override
    {
        const int r = AutoSendPass::Run();
        lastResult = r;
        const int n = ++passes;
        if (after)
            after(n, r);
        return r;
    }
};

class Sender : public ::testing::Test {
protected:
    std::unique_ptr<FileAutoSend> MakeSender(AutoSendTiming timing = Fast())
    {
        auto p = std::make_unique<CountedPass>(&gates.dm(), core, timing.orphanAttempts, timing.taskAttempts);
        pass = p.get();
        return std::make_unique<FileAutoSend>(&gates.dm(), std::move(p), timing);
    }
    // Pumps events for a while (queued slot calls) and lets the sender run.
    static void Settle(int ms = 200)
    {
        WaitFor([] { return false; }, ms);
    }

    std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
    GateSetup gates;
    CountedPass* pass = nullptr;
};

// A pause a stop must end: far longer than kStopBoundMs, which is far
// longer than any scheduling delay of a loaded sanitizer build.
AutoSendTiming TenMinutePause()
{
    AutoSendTiming t;
    t.sendPauseMs = 600000;
    return t;
}
constexpr qint64 kStopBoundMs = 60000;

TEST_F(Sender, ConstructThenDestroyReturnsAtOnce)
{
    QElapsedTimer t;
    t.start();
    {
        FileAutoSend sender(&gates.dm());  // default pause of 2000 ms, core of the registry (none)
        EXPECT_TRUE(sender.IsRunning());
    }
    {
        FileAutoSend sender(&gates.dm(), core, TenMinutePause());
    }
    EXPECT_LT(t.elapsed(), kStopBoundMs);
}

TEST_F(Sender, DestroyDuringThePauseReturnsAtOnce)
{
    auto sender = MakeSender(TenMinutePause());
    emit gates.dm().req_autoSendFirstPackage();
    ASSERT_TRUE(WaitFor([&] { return pass->passes == 1; }));
    QElapsedTimer t;
    t.start();
    sender.reset();
    EXPECT_LT(t.elapsed(), kStopBoundMs);
}

// A session close while the sender is inside a core call: the pass is
// finished (its rows get the task), then the thread ends.
TEST_F(Sender, DestroyDuringACoreCallFinishesThePass)
{
    const QString g = gates.AddGate("closing");
    WriteFile(g + "/f", "x");
    gates.Detect(g);
    core->taskDelayMs = 300;
    auto sender = MakeSender(AutoSendTiming());
    emit gates.dm().req_autoSendFirstPackage();
    ASSERT_TRUE(WaitFor([&] { return core->Packages().size() == 1; }));
    sender.reset();  // frees the pass as well
    EXPECT_EQ(core->TaskCalls().size(), 1);
    QList<TGFile*> rows = gates.Rows(g);
    ASSERT_EQ(1, rows.size());
    EXPECT_EQ("task-pkg1", rows[0]->taskID);
    qDeleteAll(rows);
}

TEST_F(Sender, StartStopAndRestart)
{
    auto sender = MakeSender();
    EXPECT_EQ(-1, sender->StartThread());
    sender->Wait();  // running: returns at once
    EXPECT_TRUE(sender->IsRunning());
    sender->StopThread();
    sender->Wait();
    EXPECT_FALSE(sender->IsRunning());
    EXPECT_TRUE(sender->isFinished());
    EXPECT_EQ(0, sender->StartThread());
    const QString g = gates.AddGate("restart");
    WriteFile(g + "/f", "x");
    gates.Detect(g);
    emit gates.dm().req_autoSendFirstPackage();
    EXPECT_TRUE(WaitFor([&] { return core->Packages().size() == 1; }));
}

TEST_F(Sender, FirstRequestWhileInFlightWaitsForTheNextPackageRequest)
{
    auto sender = MakeSender();
    const QString g = gates.AddGate("inflight");
    WriteFile(g + "/one", "1");
    gates.Detect(g);
    emit gates.dm().req_autoSendFirstPackage();
    ASSERT_TRUE(WaitFor([&] { return pass->passes == 1; }));
    EXPECT_EQ(kAutoSendSent, pass->lastResult);

    WriteFile(g + "/two", "2");
    gates.Detect(g);
    emit gates.dm().req_autoSendFirstPackage();
    Settle();
    EXPECT_EQ(1, pass->passes) << "a package is in flight";
    emit gates.dm().req_autoSendNextPackage();  // an upload of it finished
    ASSERT_TRUE(WaitFor([&] { return core->Packages().size() == 2; }));
    // The next upload event finds nothing to send and the sender goes
    // idle: a first-package request is served again.
    emit gates.dm().req_autoSendNextPackage();
    ASSERT_TRUE(WaitFor([&] { return pass->passes == 3; }));
    EXPECT_EQ(kAutoSendNothing, pass->lastResult);
    WriteFile(g + "/three", "3");
    gates.Detect(g);
    emit gates.dm().req_autoSendFirstPackage();
    EXPECT_TRUE(WaitFor([&] { return core->Packages().size() == 3; }));
}

// The change detection adds files and asks for a package while a pass that
// has already looked at the gates is still running; that pass finds
// nothing. The request must not be lost.
TEST_F(Sender, FirstRequestDuringAPassThatFindsNothingIsNotLost)
{
    const QString g = gates.AddGate("race");
    QObject mainThread;
    auto sender = MakeSender();
    pass->after = [&](int n, int result) {
        if (n != 1 || result != kAutoSendNothing)
            return;
        WriteFile(g + "/late", "x");
        gates.Detect(g);
        // Delivered and handled on the gate thread before this pass ends.
        QMetaObject::invokeMethod(&mainThread, [&] { emit gates.dm().req_autoSendFirstPackage(); },
                                  Qt::BlockingQueuedConnection);
    };
    emit gates.dm().req_autoSendFirstPackage();
    EXPECT_TRUE(WaitFor([&] { return core->Packages().size() == 1; }));
    EXPECT_EQ(core->PackagedPaths(), QStringList{g + "/late"});
    sender.reset();
}

TEST_F(Sender, FailedStepIsRepeatedWithoutARequest)
{
    const QString g = gates.AddGate("repeat");
    WriteFile(g + "/f", "x");
    gates.Detect(g);
    core->FailPackages({11, 11});
    core->FailTasks({1150});
    auto sender = MakeSender();
    emit gates.dm().req_autoSendFirstPackage();
    // Two failed packages, then one package whose task failed once.
    ASSERT_TRUE(WaitFor([&] { return core->TaskCalls().size() == 2; }));
    EXPECT_EQ(1u, core->Packages().size());
    EXPECT_TRUE(gates.Waiting(g).isEmpty());
}

// While a package waits for its task, each further try waits twice as
// long as the one before.
TEST_F(Sender, TaskTriesComeFurtherApart)
{
    const QString g = gates.AddGate("apart");
    WriteFile(g + "/f", "x");
    gates.Detect(g);
    core->FailTasks({1150, 1150, 1150});
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> calls;
    core->SetTaskHook([&](const QString&, const QString&) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::chrono::steady_clock::now());
    });
    AutoSendTiming timing;
    timing.sendPauseMs = 40;
    auto sender = MakeSender(timing);
    emit gates.dm().req_autoSendFirstPackage();
    ASSERT_TRUE(WaitFor([&] { return core->TaskCalls().size() == 4; }, 10000));
    sender.reset();
    core->SetTaskHook(nullptr);
    EXPECT_EQ(1u, core->Packages().size());
    ASSERT_EQ(4u, calls.size());
    for (size_t i = 1; i < calls.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(calls[i] - calls[i - 1]).count();
        EXPECT_GE(gap, 40 << (i - 1)) << "try " << i + 1;
    }
}

} // namespace
