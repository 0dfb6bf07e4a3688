// HalvoCore: the library's event callback (file states, retry policy,
// transfer slots, gate signals) and the package and task event queues that
// the keep-alive hands to the web page.
#include "core/halvo_core.h"

#include "core/base/error_classes.h"
#include "core/io_callbacks.h"
#include "core/base/network_out.h"
#include "core/session_support.h"
#include "core/base/trace_log.h"
#include "dispatch/HalvoCache.h"
#include "dispatch/HalvoDao.h"
#include "dispatch/HalvoDispatch.h"

#include <QDebug>
#include <QMutexLocker>
#include <QTimer>

#include <cstring>

namespace {

// A text field of the event record, up to its first NUL.
QString FieldText(const char* field, size_t size)
{
    // The length is bounded by the field size, so a field filled to its last byte without a NUL is
    // not read past its end.
    return QString::fromLatin1(field, static_cast<int>(strnlen(field, size)));
}

}  // namespace

int EventCallback(void* /*handle*/, int type, void* record, void* context)
{
    if (record == nullptr || context == nullptr)
        return -1;
    // Both casts are unchecked: the context must be the HalvoCore pointer given at registration,
    // and the record must be a NotifierEvent that stays valid during the call.
    return static_cast<HalvoCore*>(context)->HandleLibraryEvent(
        type, *static_cast<const NotifierEvent*>(record));
}

int HalvoCore::HandleLibraryEvent(int type, const NotifierEvent& event)
{
    // The session parts are held for the whole event, so a close cannot free the schedulers while
    // they are in use below.
    SessionPartsUse use(m_session.parts);
    HalvoDispatch* upload = m_uploadDispatch;
    HalvoDispatch* download = m_downloadDispatch;
    if (upload == nullptr || download == nullptr || m_cache == nullptr)
        return -1;
    const QString fileId = FieldText(event.fileId, sizeof event.fileId);
    const QString pkgId = FieldText(event.pkgId, sizeof event.pkgId);
    const QString projectId = FieldText(event.projectId, sizeof event.projectId);
    const int error = event.error;
    QString taskId;

    switch (type) {
    case HLVC_EVT_ONLINE:
        emit sig_online();
        break;
    case HLVC_EVT_UPLOAD_START: {
        const QString tgPath = upload->GetFileTgPath(fileId);
        if (!tgPath.isEmpty())
            emit sig_tgFile_uploadStart(tgPath, fileId);
        // File states passed to the schedulers here: 0 waiting, 1 started, 2 finished, 3 given up
        // after an error, 4 stopped on request.
        upload->UpdateFileState(fileId, 1, error, taskId);
        break;
    }
    case HLVC_EVT_UPLOAD_STOP:
        HandleStopEvent(upload, false, fileId, error);
        break;
    case HLVC_EVT_UPLOAD_STOP_REQUEST:
    case HLVC_EVT_DOWNLOAD_STOP_REQUEST: {
        HalvoDispatch* d = type == HLVC_EVT_UPLOAD_STOP_REQUEST ? upload : download;
        // A requested stop is no failure, so the retry count is dropped and a later start begins
        // afresh.
        RemoveAbnormalFile(fileId);
        if (type == HLVC_EVT_DOWNLOAD_STOP_REQUEST)
            qDebug() << "RemoveAbnormalFile " << fileId;
        d->ReleaseFileSlot(fileId);
        d->UpdateFileState(fileId, 4, error, taskId);
        break;
    }
    case HLVC_EVT_UPLOAD_FINISH: {
        const QString tgPath = upload->GetFileTgPath(fileId);
        if (!tgPath.isEmpty())
            emit sig_tgFile_uploadFinish(tgPath, fileId);
        // Once a merged container has been uploaded, the records of the small files in it are
        // dropped by the container's absolute path. If the file cannot be looked up, this step is
        // skipped.
        RealTimeFile file;
        if (upload->GetRealTimeFile(fileId, file) == 0 &&
            file.fileComposition == kMergedContainerKind)
            RemoveLocalSmallFileRecord(file.filePathAbs);
        // A finished transfer ends without a stop event: its slot goes here.
        upload->ReleaseFileSlot(fileId);
        upload->UpdateFileState(fileId, 2, error, taskId);
        break;
    }
    case HLVC_EVT_DOWNLOAD_START:
        download->UpdateFileState(fileId, 1, error, taskId);
        break;
    case HLVC_EVT_DOWNLOAD_STOP:
        HandleStopEvent(download, true, fileId, error);
        break;
    case HLVC_EVT_DOWNLOAD_FINISH:
        download->ReleaseFileSlot(fileId);
        download->UpdateFileState(fileId, 2, error, taskId);
        break;
    case HLVC_EVT_NEW_PACKAGE:
        TraceDebug(QStringLiteral("new pkg=") + pkgId);
        // The library's type is passed on as the event code, which is how onPackageEvent tells a
        // new package from the other package events.
        emit event_package(pkgId, projectId, type, error);
        break;
    // These types are only queued for the web page; none of them starts a download.
    case HLVC_EVT_PACKAGE_CREATED:
    case HLVC_EVT_PACKAGE_257:
    case HLVC_EVT_PACKAGE_258:
    case HLVC_EVT_PACKAGE_513:
    case HLVC_EVT_PACKAGE_514:
        emit event_package(pkgId, projectId, type, error);
        break;
    case HLVC_EVT_IO_OVERLOAD:
        emit sig_IOOverload();
        break;
    case HLVC_EVT_IO_OVERLOAD_LIFTED:
        emit sig_IOOverloadLifted();
        break;
    case HLVC_EVT_OFFLINE:
        emit sig_offline(error);
        break;
    default:
        break;
    }
    // Unknown types also end here with 0; -1 is kept for a missing scheduler or cache.
    return 0;
}

// The retry policy of a transfer that stopped with an error. The slot is
// freed before the file goes back to waiting, so the scheduler can never
// restart the file while its old slot is still counted.
void HalvoCore::HandleStopEvent(HalvoDispatch* d, bool download, const QString& fileId, int error)
{
    TraceDebug(QString::fromLatin1(download ? "EVT_DOWNLOAD_FILE_STOP, fileId: %1, errCode: %2"
                                         : "EVT_UPLOAD_FILE_STOP, fileId: %1, errCode: %2")
                   .arg(fileId)
                   .arg(error));
    if (!download) {
        qDebug() << "EVT_UPLOAD_FILE_STOP-------->" << error;
        const QString tgPath = d->GetFileTgPath(fileId);
        if (!tgPath.isEmpty())
            emit sig_tgFile_uploadInterrupt(tgPath, fileId);
    }
    // While the network is out, code 2 replaces whatever the library reported. A download stopped
    // with 21 is then handled as 2 and does not reach the branch that disables files of its task.
    const int e = IsOutNetwork() ? 2 : error;
    QString taskId;
    d->ReleaseFileSlot(fileId);

    // For downloads, 13 and 21 put the file back to waiting without touching its retry count. Code
    // 21 also calls DisableTaskFiles for this file, which needs the task id that UpdateFileState
    // fills in. Uploads with the same codes go through the general policy below.
    if (download && (e == 13 || e == 21)) {
        d->UpdateFileState(fileId, 0, e, taskId);
        if (e == 21 && !taskId.isEmpty())
            d->DisableTaskFiles(taskId, QStringList{fileId});
        return;
    }
    // These codes return before the counter is read or raised, so they never use up the file's
    // retries.
    if (IsUncountedRetryCode(e)) {
        TraceDebug(QStringLiteral("q5wr error, fileId: %1, errCode: %2, retrying...").arg(fileId).arg(e));
        d->UpdateFileState(fileId, 0, e, taskId);
        return;
    }
    // The count is read before this failure is added, so both the decision and the trace line see
    // only the earlier counted retries.
    const int count = GetFileAbnormalNum(fileId);
    const RetryDecision decision =
        ClassifyTransferError(e, download ? Q5wrSet::B : Q5wrSet::A, count);
    if (decision.countedRetry) {
        TraceDebug(QStringLiteral("%1, fileId: %2, errCode: %3, retrying: %4")
                       .arg(QString::fromLatin1(ErrorClassLogWord(decision.cls, download)))
                       .arg(fileId)
                       .arg(e)
                       .arg(count));
        NewAbnormalFile(fileId);
        d->UpdateFileState(fileId, 0, e, taskId);
        return;
    }
    TraceDebug(QString::fromLatin1(download ? "other error: %1, file: %2 download stop"
                                         : "other error: %1, file: %2 upload stop")
                   .arg(e)
                   .arg(fileId));
    // Giving up clears the count, so the file gets its full number of retries if it is started
    // again later.
    RemoveAbnormalFile(fileId);
    d->UpdateFileState(fileId, 3, e, taskId);
}

void HalvoCore::RemoveLocalSmallFileRecord(const QString& containerPath)
{
    // Store and context are checked separately: without a session nothing happens, and if only one
    // of them exists that one is still updated.
    SessionPartsUse use(m_session.parts);
    if (m_dao != nullptr)
        m_dao->DeleteSmallFile(QStringList{containerPath});
    if (m_smallFileContext != nullptr)
        m_smallFileContext->RemoveContainer(containerPath);
}

void HalvoCore::onPackageEvent(const QString& pkgID, const QString& projectID, int event, int error)
{
    {
        // The lock covers only the append and is released before a download attempt, so readers of
        // the queue need not wait for it.
        std::unique_lock<std::shared_mutex> locker(m_eventLock);
        PackageEvent e;
        e.pkgID = pkgID;
        e.projectID = projectID;
        e.event = event;
        e.error = error;
        m_packageEvents.append(e);
    }
    if (event != HLVC_EVT_NEW_PACKAGE)
        return;
    int mode = 0;
    {
        // The mode is copied so that the settings mutex, which is not recursive, is free again
        // before the download attempt runs.
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        mode = DownloadPlanMode;
    }
    if (mode == 0)
        TryAutoDownload(pkgID, m_session.timing.autoDownloadAttempts);
}

// One attempt of the automatic download of a new package. A network-out
// answer is tried again from a timer, so the GUI thread keeps serving its
// events (the online event among them) between attempts.
void HalvoCore::TryAutoDownload(const QString& pkgID, int attemptsLeft)
{
    // Without a hook the answer is 7, which is not retried and goes straight to the failure trace.
    const int r = m_session.autoDownload ? m_session.autoDownload(pkgID) : kCorePartsMissing;
    if (r == kCoreNetworkOut) {
        TraceDebug(QStringLiteral("[onPackageEvent] CreateDownloadTask %1, error %2, retrying %3/60 ...")
                       .arg(pkgID)
                       .arg(r)
                       .arg(attemptsLeft));
        // With 3 attempts left, a lasting network-out gives three tries with two waits between
        // them; the third finds 1 left and falls through to the failure trace.
        if (attemptsLeft > 1) {
            // With this as the timer's context object, a pending retry is dropped when the core is
            // destroyed. The package id is captured by value because the reference would not
            // outlive the call.
            QTimer::singleShot(m_session.timing.autoDownloadRetryMs, this,
                               [this, pkgID, attemptsLeft] { TryAutoDownload(pkgID, attemptsLeft - 1); });
            return;
        }
    } else if (r == kCoreOk) {
        TraceDebug(QStringLiteral("[onPackageEvent] CreateDownloadTask %1 success, error %2").arg(pkgID).arg(r));
        return;
    }
    TraceDebug(QStringLiteral("[onPackageEvent] CreateDownloadTask %1 fail, error %2, loss packet")
                   .arg(pkgID)
                   .arg(r));
}

void HalvoCore::onTaskEvent(const QString& taskID, int paramint, int event, int error)
{
    // Events that were still queued when the session ended are dropped here and reach neither the
    // cache nor the page.
    if (!_isActive)
        return;
    // The report is a server request: it is made without the parts held.
    int reportDirection = -1;
    {
        SessionPartsUse use(m_session.parts);
        // This code is tested before the direction is worked out, because it stands outside the
        // upload and download numbering.
        if (event == TASK_EVENT_NO_DOWNLOADABLE) {
            m_cache->SetDownloadTaskNoDownloadable(taskID);
        } else {
            // Download task events are the upload codes plus 256.
            const int direction = event > 256 ? 1 : 0;
            // The scheduler may be null, since it exists only during a session, so it is checked
            // before use. The cache is created in the constructor and needs no such check.
            HalvoDispatch* d = direction == 1 ? m_downloadDispatch : m_uploadDispatch;
            auto setState = [&](int state) {
                if (direction == 1)
                    m_cache->SetDownloadTaskState(taskID, state, error);
                else
                    m_cache->SetUploadTaskState(taskID, state, error);
            };
            // Taking off 256 lets one switch serve both directions: a download event 258 has
            // direction 1 and is handled as 2, just like upload event 2.
            switch (event - 256 * direction) {
            case TASK_EVENT_WAITING:
                setState(0);
                break;
            case TASK_EVENT_TRANSFERRING:
                setState(1);
                if (d != nullptr)
                    d->MoveDispatchTask(1, taskID);
                break;
            case TASK_EVENT_INTERRUPTED:
                setState(3);
                if (d != nullptr)
                    d->MoveDispatchTask(3, taskID);
                reportDirection = direction;
                break;
            case TASK_EVENT_STOPPED:
                setState(4);
                break;
            case TASK_EVENT_FINISHED:
                // A finished task leaves the cache instead of getting a new state, and its speed
                // samples move from memory to its history file.
                if (direction == 1)
                    m_cache->RemoveDownloadTask(taskID);
                else
                    m_cache->RemoveUploadTask(taskID);
                SaveBitRate(taskID);
                break;
            default:
                break;
            }
        }
    }
    // The active flag is read again because the session may have closed since the first check. An
    // interruption with error 0 is queued for the page but not reported to the server.
    if (reportDirection >= 0 && error != 0 && _isActive)
        SetTransferInterrupt(reportDirection, taskID, error);
    TaskEvent e;
    e.taskID = taskID;
    e.paramint = paramint;
    e.event = event;
    e.error = error;
    std::unique_lock<std::shared_mutex> locker(m_eventLock);
    // At most one entry per task is kept, so the search can stop at the first match. The new event
    // goes to the end: with A1, B1 in the list, A2 leaves B1, A2.
    for (int i = 0; i < m_latestTaskEvents.size(); ++i) {
        if (m_latestTaskEvents.at(i).taskID == taskID) {
            m_latestTaskEvents.removeAt(i);
            break;
        }
    }
    m_latestTaskEvents.append(e);
    // Nothing in the client reads this list; keep only the newest events so
    // a long session cannot grow it without bound.
    if (m_allTaskEvents.size() >= kMaxAllTaskEvents)
        m_allTaskEvents.removeFirst();
    m_allTaskEvents.append(e);
}

void HalvoCore::ClearEvent()
{
    // One lock spans all three lists, so no reader under it finds some cleared and others still
    // filled.
    std::unique_lock<std::shared_mutex> locker(m_eventLock);
    m_allTaskEvents.clear();
    m_latestTaskEvents.clear();
    m_packageEvents.clear();
}
