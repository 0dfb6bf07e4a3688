/*
 * Turns the registry's package requests into packaging passes that run one after another on a
 * worker thread. The two slots only set flags under m_mutex and wake the condition variable; run()
 * consumes m_wake, calls the pass without the lock and lets its result decide whether to run
 * again, go idle or wait for a next-package request. m_inFlight spans a whole chain of packages,
 * so first-package requests that arrive during it are remembered rather than started.
 */
#include "FileAutoSend.h"

#include <chrono>

#include "DataManager.h"
#include "HalvoCoreSendLink.h"

namespace {

// The pause doubles with each failed task creation after the first of the
// package that waits for its task, so a lasting failure is asked less and
// less often.
std::chrono::milliseconds PauseAfterPass(int sendPauseMs, int taskFailures)
{
    // Zero or one failure leaves the base pause; with 2000 ms and three failures, two doublings
    // give 8000 ms. The cap of six limits the factor to 64, and the widening to 64 bits comes
    // before the shift so that a large pause does not overflow an int.
    const int doublings = qBound(0, taskFailures - 1, 6);
    return std::chrono::milliseconds(qint64(qMax(0, sendPauseMs)) << doublings);
}

} // namespace

FileAutoSend::FileAutoSend(DataManager* manager, QObject* parent)
    : FileAutoSend(manager, std::make_shared<HalvoCoreSendLink>(manager->Core()), AutoSendTiming(), parent)
{
}

FileAutoSend::FileAutoSend(DataManager* manager, std::shared_ptr<AutoSendCoreLink> core, AutoSendTiming timing,
                           QObject* parent)
    : FileAutoSend(manager,
                   std::make_unique<AutoSendPass>(manager, std::move(core), timing.orphanAttempts, timing.taskAttempts),
                   timing, parent)
{
}

FileAutoSend::FileAutoSend(DataManager* manager, std::unique_ptr<AutoSendPass> pass, AutoSendTiming timing,
                           QObject* parent)
    : QThread(parent), m_manager(manager), m_pass(std::move(pass)), m_timing(timing)
{
    Connect();
    StartThread();
}

FileAutoSend::~FileAutoSend()
{
    if (m_manager != nullptr)
        disconnect(m_manager, nullptr, this, nullptr);
    // run() uses the mutex, the pass and other members, so the thread has to be joined before they
    // are destroyed.
    StopThread();
    wait();
    m_manager = nullptr;
}

void FileAutoSend::Connect()
{
    connect(m_manager, &DataManager::req_autoSendFirstPackage, this, &FileAutoSend::onAutoSendFirstPackage);
    connect(m_manager, &DataManager::req_autoSendNextPackage, this, &FileAutoSend::onAutoSendNextPackage);
}

int FileAutoSend::StartThread()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running && isRunning())
            return -1;
    }
    // A loop that was asked to stop but has not ended yet would end after
    // start() had done nothing.
    wait();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before start(), because run() returns at once when it finds the flag false.
        m_running = true;
    }
    start();
    return 0;
}

bool FileAutoSend::IsRunning()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running && isRunning();
}

void FileAutoSend::StopThread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_cond.notify_all();
}

void FileAutoSend::Wait()
{
    if (isFinished() || IsRunning())
        return;
    quit();
    wait();
}

int FileAutoSend::AutoSendLiveFiles()
{
    return m_pass->Run();
}

void FileAutoSend::WakeLocked()
{
    if (!m_wake) {
        m_wake = true;
        m_cond.notify_one();
    }
}

void FileAutoSend::onAutoSendFirstPackage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inFlight) {
        m_firstWhileBusy = true;
        return;
    }
    m_inFlight = true;
    WakeLocked();
}

void FileAutoSend::onAutoSendNextPackage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    WakeLocked();
}

void FileAutoSend::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cond.wait(lock, [this] { return !m_running || m_wake; });
        if (!m_running)
            return;
        m_wake = false;
        // Requests from here on may come too late for this pass.
        m_firstWhileBusy = false;
        // StopThread and the slots need this mutex, so holding it through a pass would block the
        // gate thread.
        lock.unlock();
        const int result = m_pass->Run();
        const auto pause = PauseAfterPass(m_timing.sendPauseMs, m_pass->TaskFailures());
        lock.lock();
        // Any other result leaves m_inFlight set, so the loop sleeps until onAutoSendNextPackage
        // wakes it; a next-package request made during the pass or the pause has set m_wake
        // already and is not lost.
        if (result == kAutoSendAgain) {
            m_wake = true;
        } else if (result == kAutoSendNothing) {
            if (m_firstWhileBusy) {
                m_firstWhileBusy = false;
                m_wake = true;
            } else {
                m_inFlight = false;
            }
        }
        // Only a stop cuts the pause short.
        if (m_cond.wait_for(lock, pause, [this] { return !m_running; }))
            return;
    }
}
