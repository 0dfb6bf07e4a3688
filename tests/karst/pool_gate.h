// A task body for pool tests: it waits for the test to open the gate and
// counts how many tasks run at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace karst_test {

using namespace std::chrono_literals;

// Tasks that wait for the test to open a gate, counting how many run at once.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    int peak = 0;
    int started = 0;
    int finished = 0;

    void pass()
    {
        std::unique_lock<std::mutex> l(m);
        ++started;
        peak = std::max(peak, ++running);
        cv.notify_all();
        cv.wait(l, [&] { return open; });
        --running;
        ++finished;
        cv.notify_all();
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    // Waits (bounded) until pred holds; returns whether it did.
    template <class P> bool wait_for(P pred, std::chrono::seconds limit = 120s)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return pred(*this); });
    }
    bool wait_running(int n)
    {
        return wait_for([n](Gate &g) { return g.running == n; });
    }
    int peak_seen()
    {
        std::lock_guard<std::mutex> l(m);
        return peak;
    }
    static void task(void *arg) { static_cast<Gate *>(arg)->pass(); }
};

} // namespace karst_test
