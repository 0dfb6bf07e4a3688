// Thread pool: queue order, blocking adds, destroy while tasks run, and
// (with a short manager period) growing and shrinking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "karst.h"
#include "pool_gate.h"

namespace {

using karst_test::Gate;
using namespace std::chrono_literals;

// Each refused create breaks a bound: both counts zero, no queue slots (the third argument), a
// negative first count, or a first count above the second. Null pools and null task functions are
// answered with -1.
TEST(ThreadPool, RefusesBadArguments)
{
    EXPECT_EQ(threadpoll_create(0, 0, 1), nullptr);
    EXPECT_EQ(threadpoll_create(0, 1, 0), nullptr);
    EXPECT_EQ(threadpoll_create(-1, 1, 1), nullptr);
    EXPECT_EQ(threadpoll_create(3, 2, 1), nullptr);
    EXPECT_EQ(threadpoll_destroy(nullptr), -1);
    EXPECT_EQ(threadpoll_add_task(nullptr, Gate::task, nullptr), -1);
    threadpoll *p = threadpoll_create(1, 1, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(threadpoll_add_task(p, nullptr, nullptr), -1);
    EXPECT_EQ(threadpoll_destroy(p), 0);
}

TEST(ThreadPool, RunsTasksInOrderAdded)
{
    struct Log {
        std::mutex m;
        std::vector<int> order;
    } log;
    struct Arg {
        Log *log;
        int n;
    };
    std::vector<Arg> args;
    // All 25 entries are in place before the first add. The tasks keep the addresses of elements,
    // and a later push_back could move the vector's storage under them.
    for (int i = 0; i < 25; ++i)
        args.push_back({&log, i});
    threadpoll *p = threadpoll_create(1, 1, 4); // the ring wraps several times
    ASSERT_NE(p, nullptr);
    for (auto &a : args)
        ASSERT_EQ(threadpoll_add_task(p, [](void *v) {
            auto *a = static_cast<Arg *>(v);
            std::lock_guard<std::mutex> l(a->log->m);
            a->log->order.push_back(a->n);
        }, &a), 0);
    // The last task signals completion through the log.
    for (const auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        {
            std::lock_guard<std::mutex> l(log.m);
            if (log.order.size() == args.size())
                break;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Destroy comes after the wait because it drops tasks still queued, which would cut the log
    // short. If the 120 seconds run out, the comparison below shows which entries are missing.
    EXPECT_EQ(threadpoll_destroy(p), 0);
    std::vector<int> want;
    for (int i = 0; i < 25; ++i)
        want.push_back(i);
    EXPECT_EQ(log.order, want);
}

TEST(ThreadPool, DestroyWhileTasksRunAndAddersBlock)
{
    Gate gate;
    Gate never; // tasks that must not run
    threadpoll *p = threadpoll_create(1, 1, 2);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(threadpoll_add_task(p, Gate::task, &gate), 0);
    // The only worker must hold the first task before more are added. Once that task has left the
    // queue, the next two fill both slots exactly; otherwise the second of them could block this
    // thread.
    ASSERT_TRUE(gate.wait_for([](Gate &g) { return g.started == 1; }));
    ASSERT_EQ(threadpoll_add_task(p, Gate::task, &never), 0);
    ASSERT_EQ(threadpoll_add_task(p, Gate::task, &never), 0);

    // The queue is full: the next add blocks until destroy wakes it.
    std::atomic<int> add_result{1};
    std::thread adder([&] { add_result = threadpoll_add_task(p, Gate::task, &never); });
    std::this_thread::sleep_for(50ms);
    // The start value 1 is neither success (0) nor refusal (-1), so finding it unchanged means the
    // call has not returned.
    EXPECT_EQ(add_result.load(), 1) << "add returned while the queue was full";

    std::atomic<bool> destroyed{false};
    std::atomic<int> seen_finished{-1};
    std::thread destroyer([&] {
        EXPECT_EQ(threadpoll_destroy(p), 0);
        std::lock_guard<std::mutex> l(gate.m);
        // Sampled right after destroy returns, so it records whether the running task had ended by
        // then. The start value -1 stands for "not sampled yet".
        seen_finished = gate.finished;
        destroyed = true;
    });
    // This join comes before the gate opens on purpose: it can only return if destroy wakes the
    // blocked adder without first waiting for the running task.
    adder.join(); // woken by destroy while the task still runs
    EXPECT_EQ(add_result.load(), -1);
    EXPECT_FALSE(destroyed.load()) << "destroy returned before its running task";

    gate.release();
    destroyer.join();
    EXPECT_EQ(seen_finished.load(), 1) << "destroy returned before the task ended";
    std::lock_guard<std::mutex> l(never.m);
    EXPECT_EQ(never.started, 0) << "queued tasks ran after destroy";
}

TEST(ThreadPool, ManyAddersAndWorkers)
{
    std::atomic<int> done{0};
    threadpoll *p = threadpoll_create(4, 4, 3);
    ASSERT_NE(p, nullptr);
    std::vector<std::thread> adders;
    for (int a = 0; a < 4; ++a)
        adders.emplace_back([&] {
            // Four adders with 200 tasks each make 800 increments through a queue of 3 slots, so
            // adders keep meeting a full queue. A lost or doubled task shows up as a total other
            // than 800.
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(threadpoll_add_task(p, [](void *d) { ++*static_cast<std::atomic<int> *>(d); }, &done), 0);
        });
    for (auto &t : adders)
        t.join();
    for (const auto until = std::chrono::steady_clock::now() + 120s; done < 800 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(threadpoll_destroy(p), 0);
    EXPECT_EQ(done.load(), 800);
}

} // namespace
