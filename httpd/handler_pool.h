// HandlerPool: the threads that run the route handlers, away from
// libmicrohttpd's polling threads. A handler may wait a long time (a file
// chooser waits for the user, an activation for the server); on its own
// thread it stalls no other connection.
//
// Threads are made when a job finds none idle, up to maxThreads; further
// jobs wait for the next free thread. The busy gate keeps at most ten
// handlers at work, so beyond those a job is a quick refusal.
#ifndef VELBROOK_HTTPD_HANDLER_POOL_H
#define VELBROOK_HTTPD_HANDLER_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class HandlerPool {
public:
    explicit HandlerPool(unsigned maxThreads);
    // Runs the jobs still queued, then joins every thread.
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Takes a place for one job; false once Drain has begun.
    bool Reserve();
    // Whether Drain has not begun, without taking a place.
    bool Accepting() const { return m_accepting.load(); }
    // Queues the job of a place taken with Reserve; the place is given
    // back when the job has returned.
    void Run(std::function<void()> job);
    // Refuses new places and returns once every reserved job has returned;
    // calls whileWaiting every interval until then.
    void Drain(const std::function<void()>& whileWaiting, std::chrono::milliseconds interval);

    // Threads made so far (tests).
    unsigned Threads();

private:
    void Work();
    void ReleaseLocked();

    std::mutex m_mutex;
    std::condition_variable m_wake;  // a job, or the end
    std::condition_variable m_done;  // a reserved job returned
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    const unsigned m_maxThreads;
    unsigned m_idle = 0;
    unsigned m_reserved = 0;
    // Changed under m_mutex; Accepting reads it without.
    std::atomic<bool> m_accepting{true};
    bool m_quit = false;
};

#endif
