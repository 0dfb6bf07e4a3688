// HalvoCore: speed samples of running tasks and their history files.
#include "core/halvo_core.h"

#include "core/base/speed_history.h"

#include <mutex>

// The copy is taken and the settings mutex released before the callers below lock m_speedLock, so
// the two are not nested here.
QString HalvoCore::CurrentServerDomain()
{
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    return m_domain;
}

void HalvoCore::AddSpeedSample(const QString& taskId, int sample)
{
    std::lock_guard<std::mutex> locker(m_speedLock);
    // The first sample of a task creates its list, since operator[] inserts an empty one for an
    // unknown id.
    m_speedSamples[taskId].append(sample);
}

void HalvoCore::SaveBitRate(const QString& taskId)
{
    const QString domain = CurrentServerDomain();
    // Held until the entry is gone, so no sample slips in between the write
    // and the removal.
    std::lock_guard<std::mutex> locker(m_speedLock);
    auto it = m_speedSamples.find(taskId);
    if (it == m_speedSamples.end())
        return;
    // A failed write keeps the samples, so a later call can try again and ReadBitRate still finds
    // them in memory.
    if (WriteSpeedHistory(domain, taskId, it.value()))
        m_speedSamples.erase(it);
}

int HalvoCore::ReadBitRate(const QString& taskId, int start, int& cycle, QList<int>& samples)
{
    const QString domain = CurrentServerDomain();
    {
        std::lock_guard<std::mutex> locker(m_speedLock);
        auto it = m_speedSamples.constFind(taskId);
        if (it != m_speedSamples.constEnd()) {
            cycle = kSpeedSampleCycleMs;
            // Samples in memory take precedence over the history file. They are appended, so
            // entries already in the caller's list stay.
            samples += SamplesFrom(it.value(), start);
            return kCoreOk;
        }
    }
    return ReadSpeedHistory(domain, taskId, start, cycle, samples);
}

void HalvoCore::DeleteBitRate(const QString& taskId)
{
    const QString domain = CurrentServerDomain();
    {
        // Memory is cleared before the file. In the reverse order, a SaveBitRate in between could
        // write the file again from the remaining samples.
        std::lock_guard<std::mutex> locker(m_speedLock);
        m_speedSamples.remove(taskId);
    }
    RemoveSpeedHistory(domain, taskId);
}

void HalvoCore::ClearSpeedSamples()
{
    std::lock_guard<std::mutex> locker(m_speedLock);
    m_speedSamples.clear();
}
