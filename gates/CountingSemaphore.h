// A counting semaphore over std::mutex and std::condition_variable (the
// project keeps shared state off QMutex/QSemaphore so that TSan sees it).
#pragma once

#include <condition_variable>
#include <mutex>

class CountingSemaphore {
public:
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        cv_.notify_one();
    }
    // Waits until a unit is there and takes it.
    void Acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return count_ > 0; });
        --count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_ = 0;  // guarded by mutex_
};
