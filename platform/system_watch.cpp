/*
 * Runs a thread that asks a provider for the current folder at each interval and stores a
 * cleaned-up path for other threads to read. Three mutexes split the state: one for stopping the
 * thread, one for the update switch, provider and query count, and one for the path. None is held
 * while the provider runs.
 */
#include "platform/system_watch.h"

#include <QStandardPaths>

QString DesktopFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

SystemWatch::SystemWatch(QObject* parent, int intervalMs) : QObject(parent)
{
    m_frontPath = DesktopFolder();
    // Started last, because the thread uses the other members at once.
    m_thread = std::thread([this, intervalMs] { Run(intervalMs); });
}

SystemWatch::~SystemWatch()
{
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        // Set under the mutex so the thread cannot miss it between testing the flag and going to
        // sleep.
        m_stop = true;
    }
    m_runCond.notify_all();
    m_thread.join();
}

void SystemWatch::Run(int intervalMs)
{
    std::unique_lock<std::mutex> lock(m_runMutex);
    while (!m_runCond.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return m_stop; })) {
        // Unlocked during the query so that the destructor can set the flag meanwhile; its join
        // still waits for the query to end.
        lock.unlock();
        onSystemMousePressed();
        lock.lock();
    }
}

void SystemWatch::StartUpdate()
{
    std::lock_guard<std::mutex> locker(m_updateMutex);
    m_update = true;
}

void SystemWatch::StopUpdate()
{
    std::lock_guard<std::mutex> locker(m_updateMutex);
    m_update = false;
}

bool SystemWatch::IsNeedUpdate()
{
    std::lock_guard<std::mutex> locker(m_updateMutex);
    return m_update;
}

QString SystemWatch::FrontFinderPath()
{
    std::lock_guard<std::mutex> locker(m_pathMutex);
    return m_frontPath;
}

void SystemWatch::SetFrontFinderPath(const QString& path)
{
    std::lock_guard<std::mutex> locker(m_pathMutex);
    m_frontPath = path;
}

void SystemWatch::SetProvider(FrontFolderProvider provider)
{
    std::lock_guard<std::mutex> locker(m_updateMutex);
    m_provider = std::move(provider);
}

int SystemWatch::QueryCount()
{
    std::lock_guard<std::mutex> locker(m_updateMutex);
    return m_queries;
}

void SystemWatch::onSystemMousePressed()
{
    FrontFolderProvider provider;
    {
        std::lock_guard<std::mutex> locker(m_updateMutex);
        if (!m_update)
            return;
        ++m_queries;
        // Works on a copy, so a slow provider doesn't block StopUpdate or SetProvider.
        provider = m_provider;
    }
    QString text = provider ? provider() : QString();
    text = text.left(255);
    // The newline goes before the slash, since it comes last: "/home/u/Docs/\n" becomes
    // "/home/u/Docs".
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (!text.startsWith(QLatin1Char('/')))
        text = DesktopFolder();
    SetFrontFinderPath(text);
}
