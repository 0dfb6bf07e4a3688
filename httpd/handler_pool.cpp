/*
 * Runs jobs on threads made on demand and counts reserved places, so that a stop can wait for the
 * work to end. A successful Reserve must precede each Run, because every finished job lowers
 * m_reserved. One mutex guards the queue and the counters; it is let go while a job runs.
 */
#include "httpd/handler_pool.h"

#include <system_error>
#include <utility>

HandlerPool::HandlerPool(unsigned maxThreads) : m_maxThreads(maxThreads > 0 ? maxThreads : 1) {}

HandlerPool::~HandlerPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepting = false;
        // Set under the lock, so a worker about to wait cannot miss the wake-up.
        m_quit = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

bool HandlerPool::Reserve()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_accepting)
        return false;
    ++m_reserved;
    return true;
}

void HandlerPool::Run(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_idle == 0 && m_threads.size() < m_maxThreads) {
        try {
            // The new thread blocks on m_mutex until this return, then finds the job in the queue;
            // no notify is needed.
            m_threads.emplace_back([this] { Work(); });
            return;
        } catch (const std::system_error&) {
            // No thread to be had: a running one takes the job later; with
            // none at all it runs here, so that no job is left behind.
            if (m_threads.empty()) {
                std::function<void()> here = std::move(m_jobs.back());
                m_jobs.pop_back();
                lock.unlock();
                here();
                lock.lock();
                ReleaseLocked();
                return;
            }
        }
    }
    lock.unlock();
    m_wake.notify_one();
}

void HandlerPool::ReleaseLocked()
{
    --m_reserved;
    if (m_reserved == 0)
        m_done.notify_all();
}

void HandlerPool::Drain(const std::function<void()>& whileWaiting, std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_accepting = false;
    while (m_reserved > 0) {
        // Unlocked, so that finishing jobs can give back their places meanwhile; the predicate
        // below catches a release made before the wait.
        lock.unlock();
        if (whileWaiting)
            whileWaiting();
        lock.lock();
        m_done.wait_for(lock, interval, [this] { return m_reserved == 0; });
    }
}

unsigned HandlerPool::Threads()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned>(m_threads.size());
}

void HandlerPool::Work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            // Checked only with an empty queue, so queued jobs still run after m_quit.
            if (m_quit)
                return;
            ++m_idle;
            m_wake.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
            --m_idle;
            continue;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        // Destroys what the job captured before its place is released, so nothing of it outlasts
        // Drain.
        job = nullptr;
        lock.lock();
        ReleaseLocked();
    }
}
