// Upload and download plans, and what changed settings do to a live session.
#include "core/halvo_core.h"

#include "core/io_callbacks.h"
#include "core/base/preferences.h"
#include "dispatch/HalvoDispatch.h"

#include <QMutexLocker>
#include <QTime>

void HalvoCore::ApplyConcurrentNum(int direction, int n)
{
    SessionPartsUse use(m_session.parts);
    HalvoDispatch* d = direction == 0 ? m_uploadDispatch : m_downloadDispatch;
    if (d != nullptr)
        d->SetMaxConcurrentNum(n);
}

void HalvoCore::ApplyDownloadDir(const QString& dir)
{
    SessionPartsUse use(m_session.parts);
    if (m_downloadDispatch != nullptr)
        m_downloadDispatch->SetDownloadDir(dir);
    if (m_smallFileContext != nullptr) {
        QMutexLocker lock(&m_smallFileContext->mutex);
        m_smallFileContext->downloadDir = dir;
    }
}

void HalvoCore::ApplyPlanMode(HalvoDispatch* dispatch, int mode)
{
    if (mode == 0)
        dispatch->StartAllDispatchTask();
    else if (mode == 1)
        dispatch->StopAllDispatchTask();
}

int HalvoCore::SetUploadPlan(int mode, QString time)
{
    SessionPartsUse use(m_session.parts);
    if (const int r = SessionGuard())
        return r;
    const QString planTime = IsPlanTime(time) ? time : QStringLiteral("00:00:00");
    // Mode 2 waits (uploads stopped, the heartbeat starts them) until the
    // plan's time of day has passed; an earlier time starts them now.
    const bool waits =
        mode == 2 && !(QTime::fromString(planTime, QStringLiteral("hh:mm:ss")) < QTime::currentTime());
    bool written;
    {
        std::lock_guard<std::mutex> settings(m_settingsMutex);
        UploadPlanMode = mode;
        UploadPlanTime = planTime;
        PreferencesWrite write;
        write.Set(PrefKey::UploadPlanMode, mode);
        write.Set(PrefKey::UploadPlanTime, planTime);
        written = write.Commit();
        m_uploadPlanPending = waits;
    }
    // The scheduler runs after the settings mutex is released: a start or
    // stop announces task events, whose handling on this thread reads
    // settings again.
    ApplyPlanMode(m_uploadDispatch, mode == 2 ? (waits ? 1 : 0) : mode);
    return written ? kCoreOk : kCoreStoreWriteFailed;
}

int HalvoCore::SetDownloadPlan(int mode)
{
    SessionPartsUse use(m_session.parts);
    if (const int r = SessionGuard())
        return r;
    bool written;
    {
        std::lock_guard<std::mutex> settings(m_settingsMutex);
        DownloadPlanMode = mode;
        PreferencesWrite write;
        write.Set(PrefKey::DownloadPlanMode, mode);
        written = write.Commit();
    }
    ApplyPlanMode(m_downloadDispatch, mode);
    return written ? kCoreOk : kCoreStoreWriteFailed;
}
