// Thread pool growth and shrinking.  This program builds the pool with a
// short manager period so that several manager passes take milliseconds.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "karst.h"
#include "pool_gate.h"

namespace {

using karst_test::Gate;
using namespace std::chrono_literals;

// Live threads of the process: a thread that has ended may stay listed a
// moment longer (state Z or X), which a loaded machine makes long enough to see.
int thread_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char state = '?';
            const std::string stat = std::string("/proc/self/task/") + e->d_name + "/stat";
            if (FILE *f = std::fopen(stat.c_str(), "r")) {
                // "tid (name) state ...": the name may hold spaces and parentheses.
                char line[512] = {0};
                if (std::fgets(line, sizeof line, f)) {
                    if (const char *close = std::strrchr(line, ')'))
                        if (close[1] == ' ')
                            state = close[2];
                }
                std::fclose(f);
            }
            n += state != 'Z' && state != 'X' && state != '?';
        }
        closedir(d);
    }
    return n;
}

// Threads of the process before a pool exists; a first thread is made and
// joined so that helper threads of the runtime (sanitizers) already exist.
int baseline()
{
    std::thread([] {}).join();
    std::this_thread::sleep_for(20ms);
    return thread_count();
}

bool wait_threads(int want)
{
    auto until = std::chrono::steady_clock::now() + 120s;
    while (thread_count() != want) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Several manager passes (the period is 20 ms in this build).
void some_passes() { std::this_thread::sleep_for(150ms); }

TEST(ThreadPoolManager, GrowsUpToMaximumForQueuedTasks)
{
    const int base = baseline();
    Gate gate;
    threadpoll *p = threadpoll_create(1, 4, 16);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_threads(base + 2)); // one worker and the manager
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(threadpoll_add_task(p, Gate::task, &gate), 0);
    ASSERT_TRUE(gate.wait_running(4)) << "the manager did not grow the pool";
    some_passes();
    EXPECT_EQ(gate.peak_seen(), 4) << "more workers than the maximum";
    EXPECT_EQ(thread_count(), base + 5);
    gate.release();
    EXPECT_EQ(threadpoll_destroy(p), 0);
}

TEST(ThreadPoolManager, ShrinksIdleWorkersToMinimum)
{
    const int base = baseline();
    Gate gate;
    threadpoll *p = threadpoll_create(2, 10, 16);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(threadpoll_add_task(p, Gate::task, &gate), 0);
    ASSERT_TRUE(gate.wait_running(10));
    EXPECT_EQ(thread_count(), base + 11);
    gate.release();
    // Ten idle workers: the next pass ends eight of them.
    ASSERT_TRUE(wait_threads(base + 3)) << "idle workers were not ended";
    some_passes();
    EXPECT_EQ(thread_count(), base + 3) << "shrank below the minimum";

    // Freed slots are used again when work comes back.
    Gate again;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(threadpoll_add_task(p, Gate::task, &again), 0);
    ASSERT_TRUE(again.wait_running(5));
    again.release();
    EXPECT_EQ(threadpoll_destroy(p), 0);
}

TEST(ThreadPoolManager, FixedSizeWhenMinimumEqualsMaximum)
{
    const int base = baseline();
    Gate gate;
    threadpoll *p = threadpoll_create(3, 3, 16);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_threads(base + 4));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(threadpoll_add_task(p, Gate::task, &gate), 0);
    ASSERT_TRUE(gate.wait_running(3));
    some_passes();
    EXPECT_EQ(thread_count(), base + 4);
    EXPECT_EQ(gate.peak_seen(), 3);
    gate.release();
    some_passes();
    EXPECT_EQ(thread_count(), base + 4);
    EXPECT_EQ(threadpoll_destroy(p), 0);
}

TEST(ThreadPoolManager, MinimumZeroStartsWorkersOnDemand)
{
    const int base = baseline();
    Gate gate;
    gate.release();
    threadpoll *p = threadpoll_create(0, 2, 4);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_threads(base + 1)); // the manager only
    ASSERT_EQ(threadpoll_add_task(p, Gate::task, &gate), 0);
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         gate.peak_seen() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(gate.peak_seen(), 1) << "the manager started no worker";
    ASSERT_TRUE(wait_threads(base + 1)) << "the idle worker was not ended";
    EXPECT_EQ(threadpoll_destroy(p), 0);
}

} // namespace
