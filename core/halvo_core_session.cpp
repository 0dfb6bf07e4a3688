// HalvoCore: session activation, keep-alive, close, the heartbeat and the
// reactions to the library's network events.
//
// The per-session parts (task store, schedulers, small-file context) are
// published and freed under the exclusive side of the session-parts lock;
// every user outside the session mutex holds it shared (see
// session_support.h). Order: session mutex, session-parts lock, settings
// mutex, m_mutex_network, a scheduler's mutexes.
#include "core/halvo_core.h"

#include "core/core_link.h"
#include "core/io_callbacks.h"
#include "core/base/network_out.h"
#include "core/base/private_files.h"
#include "core/base/rest_client.h"
#include "core/session_support.h"
#include "core/base/speed_history.h"
#include "core/task_creation.h"
#include "core/base/trace_log.h"
#include "dispatch/HalvoCache.h"
#include "dispatch/HalvoDao.h"
#include "dispatch/HalvoDownloadDispatch.h"
#include "dispatch/HalvoUploadDispatch.h"
#include "platform/system_watch.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTime>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace {

// One line on standard output, flushed (the activation and close report
// their progress there; never a credential).
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Runs the life of a session. ActiveApp logs in, prepares the user's folders, pushes the options,
// then builds and publishes the task store, the small-file context and both schedulers;
// CloseActiveApp stops and frees them. SessionGuard and WithSessionParts let other calls use these
// parts under the shared lock. KeepAlive renews a time stamp that onHeartTimeout checks to close
// an abandoned session. onOffline marks an outage, renews the login or closes the session, and
// onOnline restarts the schedulers.
void PrintLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// sizeof value is passed on, so the T named at the call sets the width the library sees: 8 bytes
// for the quint64 bitrates, 4 for the qint32 options.
template <typename T>
int SetNumberOption(const SessionLibraryCalls& lib, HLVC_HANDLE handle, int id, T value)
{
    return lib.setOpt(handle, id, &value, static_cast<int>(sizeof value));
}

int SetTextOption(const SessionLibraryCalls& lib, HLVC_HANDLE handle, int id, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The length counts UTF-8 bytes, not characters, and leaves out the terminator: a lone é gives
    // 2.
    return lib.setOpt(handle, id, bytes.constData(), bytes.size());
}

// A 128-byte text option of the session; empty with the library's result
// when the read fails.
int ReadSessionText(const SessionLibraryCalls& lib, HLVC_HANDLE handle, int id, QString& text)
{
    char buffer[128] = {0};
    const int r = lib.getOpt(handle, id, buffer, sizeof buffer);
    if (r != 0)
        return r;
    buffer[sizeof buffer - 1] = '\0';
    text = QString::fromUtf8(buffer);
    return 0;
}

}  // namespace

SessionPartsLock& HalvoCore::SessionParts()
{
    return m_session.parts;
}

// Call it with the parts lock held shared, because the pointers are read without other protection,
// and without the settings mutex, which the inactive branch takes itself. The order decides the
// answer: an outage hides a missing session, and a kicked session is told apart from one that
// merely ended.
int HalvoCore::SessionGuard()
{
    if (IsOutNetwork())
        return kCoreNetworkOut;
    if (!_isActive) {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        return m_kicked ? kCoreKicked : kCoreNoSession;
    }
    if (!SessionPartsPresent())
        return kCorePartsMissing;
    return kCoreOk;
}

// m_smallFileContext is not tested, but ActiveApp and CloseActiveApp set it together with m_dao
// under the exclusive lock.
bool HalvoCore::SessionPartsPresent() const
{
    return m_dao != nullptr && m_uploadDispatch != nullptr && m_downloadDispatch != nullptr &&
           m_cache != nullptr && m_watch != nullptr;
}

// Returns early in two cases: the same token gets the running session's key again, even with force
// set, and another token without force gets kCoreOtherSession and the number of running tasks.
// Otherwise it logs in and builds the parts in locals, so no other thread sees a half-made
// session.
int HalvoCore::ActiveApp(int const& https, QString const& domain, int const& port,
                         QString const& token, int const& force, int const& browserType,
                         QString& appVersion, QString& activeKey, int& taskNumber)
{
    PrintLine("HalvoCore::ActiveApp active=%d\n", _isActive ? 1 : 0);
    const SessionLibraryCalls lib = m_session.lib;
    {
        SessionPartsUse use(m_session.parts);
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        m_kicked = false;
        if (_isActive && ConstantTimeEquals(token.toUtf8(), m_token.toUtf8())) {
            appVersion = app_version;
            activeKey = m_activeKey;
            return kCoreOk;
        }
        if (_isActive && force == 0) {
            int running = 0;
            if (m_uploadDispatch != nullptr)
                running += m_uploadDispatch->getConcurrentTaskNum();
            if (m_downloadDispatch != nullptr)
                running += m_downloadDispatch->getConcurrentTaskNum();
            taskNumber = running;
            PrintLine("activeTaskNumber %d\n", running);
            return kCoreOtherSession;
        }
    }
    // Called before m_sessionMutex is taken, because CloseActiveApp locks that mutex itself. With
    // no live session it just returns.
    if (force != 0)
        CloseActiveApp(0);

    std::unique_lock<std::mutex> session(m_sessionMutex);
    // Made first, so that a failing random source fails before anything
    // exists; never derived from the token.
    const QString key = MakeAccessKey();
    if (key.isEmpty())
        return kCorePartsMissing;

    const QByteArray domainBytes = domain.toUtf8();
    // The handle outlives a close, so a later activation points it at the given server instead of
    // opening another.
    if (m_handle != nullptr) {
        const int r = lib.setServerInfo(m_handle, https, domainBytes.constData(), port);
        if (r != 0)
            return r;
    } else {
        qDebug() << "HLVC_Open" << https << domain << port;
        m_handle = lib.open(https, domainBytes.constData(), port);
        if (m_handle == nullptr)
            return kCorePartsMissing;
    }
    HLVC_HANDLE const handle = m_handle;

    QByteArray version, appId, appKey, uuid, osDetail;
    int osType = 0;
    int language = 0;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        appVersion = app_version;
        version = app_version.toUtf8();
        appId = app_id.toUtf8();
        appKey = m_appKey.toUtf8();
        uuid = device_uuid.toUtf8();
        osDetail = os_detail.toUtf8();
        osType = os_type;
        language = Language;
    }
    const QByteArray tokenBytes = token.toUtf8();
    int r = lib.activeApp(handle, tokenBytes.constData(), osType, osDetail.constData(),
                           version.constData(), appId.constData(), appKey.constData(),
                           uuid.constData(), language, force);
    PrintLine("HalvoCore::ActiveApp err %d\n", r);
    if (r != 0)
        return r;

    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        m_activeFailCount = 0;
    }
    if (browserType == 11 && m_browserActive != nullptr)
        m_browserActive();
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        m_closedFromDesktop = false;
    }

    // From here a failure undoes what the attempt made and ends the
    // library session; nothing has been published yet.
    HalvoDao* dao = nullptr;
    SmallFileContext* context = nullptr;
    auto fail = [&](int code) {
        delete context;
        delete dao;
        HLVC_CloseActiveApp(handle);
        return code;
    };

    QString userId;
    r = ReadSessionText(lib, handle, HLVC_OPT_USER_ID, userId);
    if (r != 0)
        return fail(r);
    // Both names become folder names (the per-user folders, the download
    // sub-folder of the account).
    QString account;
    // An account name that is empty or cannot be read is accepted; only one that is present and
    // unsuitable as a folder name ends the activation. The user id has to pass in every case.
    if (!IsSafePathComponent(userId) ||
        (ReadSessionText(lib, handle, HLVC_OPT_ACCOUNT_NAME, account) == 0 && !account.isEmpty() &&
         !IsSafePathComponent(account))) {
        TraceDebug(QStringLiteral("ActiveApp: the user id or account name cannot name a folder"));
        return fail(kCoreUnsafeUserName);
    }

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    const QString userRoot = appData + QLatin1Char('/') + userId;
    const QString dataDir = userRoot + QStringLiteral("/data/4");
    const QString taskDb = dataDir + QStringLiteral("/task_record.db");
    const QString fileDb = dataDir + QStringLiteral("/file_record.db");
    const QString clientLog = userRoot + QStringLiteral("/logs/") + day + QStringLiteral(".log");
    const QString engineLog = userRoot + QStringLiteral("/q5wr/") + day + QStringLiteral(".log");
    const QString tempBase = UserTempBase(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    QString userTemp = tempBase + QLatin1Char('/') + userId;
    // The tests run left to right and stop at the first failure, so an empty tempBase creates
    // nothing, and the user's folder is made only inside a base already made private.
    if (tempBase.isEmpty() || !MakeOwnerOnlyFolder(QFileInfo(tempBase).path()) ||
        !MakePrivateFolder(tempBase) || !MakePrivateFolder(userTemp)) {
        // Never fall back to a folder others can reach.
        TraceDebug(QStringLiteral("ActiveApp: no private temporary folder"));
        // CloseActiveApp takes an empty path to mean that there is nothing to remove.
        userTemp.clear();
    }
    // The user's records and logs are private: folders 0700, and the files
    // made owner-only before the library and the engine open them (SQLite's
    // journals take the mode of their database). The task store is set
    // once it has opened its file: it makes its tables only in a file it
    // creates itself.
    const QString userData[] = {userId + QStringLiteral("/data/4"), userId + QStringLiteral("/logs"),
                                userId + QStringLiteral("/q5wr")};
    for (const QString& folder : userData)
        PrivateDataFolder(folder);
    for (const QString& file : {fileDb, clientLog, engineLog})
        MakeOwnerOnlyFile(file);

    quint64 maxUp = 0, maxDown = 0;
    int encryption = 0, mtu = 0, digest = 0, backend = 0, logLevel = 1, upLimit = 1, downLimit = 1;
    QString downloadDir;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        m_userTempDir = userTemp;
        m_clientLogPath = clientLog;
        maxUp = MaxUploadBitrate;
        maxDown = MaxDownloadBitrate;
        encryption = EncryptionType;
        mtu = MtuSize;
        digest = DigestMethod;
        backend = Q5wrBackendType;
        // A level outside 0 to 4 falls back to 1, so 7 is sent as 1.
        logLevel = (LogLevel >= 0 && LogLevel <= 4) ? LogLevel : 1;
        upLimit = MaxUploadConcurrentNum;
        downLimit = MaxDownloadConcurrentNum;
        downloadDir = DownloadDir;
    }

    // In this order; the first refusal fails the activation.
    const std::function<int()> options[] = {
        [&] { return SetNumberOption<quint64>(lib, handle, kOptMaxUploadBitrate, maxUp); },
        [&] { return SetNumberOption<quint64>(lib, handle, kOptMaxDownloadBitrate, maxDown); },
        [&] { return SetNumberOption<qint32>(lib, handle, kOptEncryptionType, encryption); },
        [&] { return SetNumberOption<qint32>(lib, handle, kOptMtuSize, mtu); },
        [&] { return SetNumberOption<qint32>(lib, handle, kOptDigestMethod, digest); },
        [&] { return SetNumberOption<qint32>(lib, handle, kOptQ5wrBackendType, backend); },
        [&] { return SetTextOption(lib, handle, kOptClientLogPath, clientLog); },
        [&] { return SetTextOption(lib, handle, kOptEngineLogPath, engineLog); },
        [&] { return SetNumberOption<qint32>(lib, handle, kOptLogLevel, logLevel); },
    };
    for (const auto& push : options)
        if (const int o = push())
            return fail(o);

    r = lib.registUsrDB(handle, QFile::encodeName(fileDb).constData());
    if (r != 0)
        return fail(r);

    dao = new HalvoDao(taskDb, fileDb);
    MakeOwnerOnlyFile(taskDb);
    context = new SmallFileContext;
    context->downloadDir = downloadDir;
    // Loaded before the callback tables below hand the context to the library, so the stored
    // entries are there at the first callback.
    dao->SearchSmallFile(&context->files);

    const IOCallbackTable sendTable = MakeIOCallbackTable(HLVC_SIDE_SEND, context);
    r = lib.setIOCallbacks(handle, HLVC_SIDE_SEND, &sendTable);
    if (r != 0)
        return fail(r);
    const IOCallbackTable receiveTable = MakeIOCallbackTable(HLVC_SIDE_RECEIVE, context);
    r = lib.setIOCallbacks(handle, HLVC_SIDE_RECEIVE, &receiveTable);
    if (r != 0)
        return fail(r);

    // Made once and kept for later sessions; the schedulers get only a plain pointer to it.
    if (!m_session.link)
        m_session.link = MakeDispatchCoreLink(this);
    auto* upload = new HalvoUploadDispatch(m_session.link.get(), handle, dao, upLimit,
                                           m_session.dispatchTiming);
    auto* download = new HalvoDownloadDispatch(m_session.link.get(), handle, dao, downLimit,
                                               downloadDir, m_session.dispatchTiming);
    // Connected before publication, so task events raised once others can reach the schedulers are
    // not missed.
    connect(upload, &HalvoDispatch::event_task, this, &HalvoCore::onTaskEvent);
    connect(download, &HalvoDispatch::event_task, this, &HalvoCore::onTaskEvent);
    {
        // All four pointers change under one exclusive lock, so a holder of the shared lock sees
        // either a whole session or none.
        SessionPartsChange change(m_session.parts);
        m_dao = dao;
        m_smallFileContext = context;
        m_uploadDispatch = upload;
        m_downloadDispatch = download;
    }

    m_cache->StartUpdate(upload, download);
    m_watch->StartUpdate();
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        m_fileChoiceOpen = false;
        // Stamped before the active flag goes up: with the stamp of an earlier session, the next
        // onHeartTimeout could take the new one for abandoned and close it.
        m_lastKeepAlive = m_session.clock();
        m_activeKey = key;
        m_token = token;
        usrID = userId;
        m_domain = domain;
        m_https = https;
        m_port = port;
        activeKey = m_activeKey;
    }
    // Raised only after the parts and the token are in place, since SessionGuard goes on to the
    // pointers once the flag is up. It stays outside the block above because SetActiveFlag locks
    // the settings mutex itself, and it needs the usrID just stored there.
    SetActiveFlag(true);
    ClearSpeedSamples();
    // Released before the notifier is registered: the failure branch calls CloseActiveApp, which
    // needs this mutex.
    session.unlock();

    PrintLine("HalvoCore::HLVC_RegistNotifier err end**************** %d\n", 0);
    r = lib.registNotifier(handle, EventCallback, this);
    if (r != 0) {
        CloseActiveApp(0);
        return r;
    }

    int uploadPlan = 0, downloadPlan = 0;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        uploadPlan = UploadPlanMode;
        downloadPlan = DownloadPlanMode;
    }
    {
        SessionPartsUse use(m_session.parts);
        // Checked again because the session mutex is free by now and a close may have cleared the
        // pointers.
        if (m_uploadDispatch != nullptr) {
            // Mode 2 gets no command here; a plan still pending is started by onHeartTimeout.
            if (uploadPlan == 0)
                m_uploadDispatch->StartAllDispatchTask();
            else if (uploadPlan == 1)
                m_uploadDispatch->StopAllDispatchTask();
        }
        if (m_downloadDispatch != nullptr) {
            if (downloadPlan == 0)
                m_downloadDispatch->StartAllDispatchTask();
            else if (downloadPlan == 1)
                m_downloadDispatch->StopAllDispatchTask();
        }
    }
    PrintLine("HalvoCore::ActiveApp err end**************** %d\n", 0);
    return kCoreOk;
}

// The session-state answers of the keep-alive calls: 13 (when asked), 15,
// 19 (when asked, once), 1 or 7; 0 when the session and its parts are there.
int HalvoCore::AliveState(bool networkCounts, bool reportDesktopClose)
{
    SessionPartsUse use(m_session.parts);
    // networkCounts separates the two polls: GetAliveInfo reports an outage, while KeepAlive goes
    // on working through it, so its time stamp keeps moving.
    if (networkCounts && IsOutNetwork())
        return kCoreNetworkOut;
    if (!_isActive)
        return InactiveAnswer(reportDesktopClose);
    return SessionPartsPresent() ? kCoreOk : kCorePartsMissing;
}

int HalvoCore::InactiveAnswer(bool reportDesktopClose)
{
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    // A kick is answered first and is not used up by the answer: it stays until the next ActiveApp
    // call clears it.
    if (m_kicked)
        return kCoreKicked;
    if (reportDesktopClose && m_closedFromDesktop) {
        m_closedFromDesktop = false;
        return kCoreClosedOnDesktop;
    }
    return kCoreNoSession;
}

int HalvoCore::KeepAlive(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents,
                         QList<RealTimeTask>& tasks)
{
    if (const int r = AliveState(false, true))
        return r;
    {
        // Exclusive, because the lists are emptied as well as read: two polls at once could
        // otherwise both take the same events.
        std::unique_lock<std::shared_mutex> locker(m_eventLock);
        packageEvents.append(m_packageEvents);
        m_packageEvents.clear();
        taskEvents.append(m_latestTaskEvents);
        m_latestTaskEvents.clear();
    }
    m_cache->GetUploadingTaskList(tasks);
    m_cache->GetDownloadingTaskList(tasks);
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    // Only a call that got through AliveState renews the stamp. GetAliveInfo does not, so polling
    // with it alone does not keep the session open.
    m_lastKeepAlive = m_session.clock();
    return kCoreOk;
}

int HalvoCore::GetAliveInfo(QList<TaskEvent>& taskEvents, QList<RealTimeTask>& tasks)
{
    if (const int r = AliveState(true, false))
        return r;
    {
        std::unique_lock<std::shared_mutex> locker(m_eventLock);
        // A separate list from the two that KeepAlive empties, so neither poll takes events from
        // the other.
        taskEvents.append(m_allTaskEvents);
        m_allTaskEvents.clear();
    }
    m_cache->GetUploadingTaskList(tasks);
    m_cache->GetDownloadingTaskList(tasks);
    return kCoreOk;
}

// Must not be called with the shared parts lock or the settings mutex held: it takes both itself
// and would wait for its own caller. A second close finds the flag down and returns
// kCoreNoSession. An error from the library does not stop the teardown; it is only returned at the
// end.
int HalvoCore::CloseActiveApp(int reason)
{
    std::unique_lock<std::mutex> session(m_sessionMutex);
    if (!_isActive)
        return kCoreNoSession;
    PrintLine("\nHalvoCore::CloseActiveApp err %d %s\n", 0,
              QDateTime::currentDateTime()
                  .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss zzz"))
                  .toUtf8()
                  .constData());
    if (reason == kCoreClosedOnDesktop) {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        m_closedFromDesktop = true;
    }
    // Lowered first, so SessionGuard turns new callers away while those already inside finish.
    SetActiveFlag(false);
    m_watch->StopUpdate();
    // The cache was given both schedulers by StartUpdate, so it is stopped before they are
    // deleted.
    m_cache->StopUpdate();

    // Only this thread changes the pointers (under the session mutex), so
    // they are read here without the parts lock.
    HalvoDispatch* download = m_downloadDispatch;
    HalvoDispatch* upload = m_uploadDispatch;
    if (download != nullptr) {
        download->StopThread();
        download->Wait();
        download->ClearTaskQueue();
    }
    if (upload != nullptr) {
        upload->StopThread();
        upload->Wait();
        // Asked before ClearTaskQueue empties the queue. The temporary folder is removed only when
        // no upload is left waiting, so queued uploads keep it.
        if (upload->TaskQueueSize() == 0) {
            QString temp;
            {
                std::lock_guard<std::mutex> locker(m_settingsMutex);
                temp = m_userTempDir;
            }
            if (!temp.isEmpty()) {
                RemoveDirTree(temp);
                // And the folders above it that the activation made, when
                // they are left empty (rmdir leaves a folder that is not).
                const QString base = QFileInfo(temp).path();
                ::rmdir(QFile::encodeName(base).constData());
                ::rmdir(QFile::encodeName(QFileInfo(base).path()).constData());
            }
        }
        upload->ClearTaskQueue();
    }

    // No library callback of this session runs once this returns.
    const int result = HLVC_CloseActiveApp(m_handle);

    HalvoDao* dao = nullptr;
    SmallFileContext* context = nullptr;
    {
        // Waits for every user of the parts to finish.
        SessionPartsChange change(m_session.parts);
        m_downloadDispatch = nullptr;
        m_uploadDispatch = nullptr;
        dao = m_dao;
        m_dao = nullptr;
        context = m_smallFileContext;
        m_smallFileContext = nullptr;
    }
    // Deleted after the exclusive section, when no shared user can still hold these pointers. The
    // schedulers go before the store they were built with, and the context goes only now that the
    // library session, whose callbacks were given it, has ended.
    delete download;
    delete upload;
    delete dao;
    delete context;

    ClearAbnormalFile();
    ClearEvent();
    ClearSpeedSamples();
    QString domain;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        domain = m_domain;
    }
    PrintLine("%s %s %d %d\n", "CloseActiveApp", domain.toUtf8().constData(), result, reason);
    return result;
}

void HalvoCore::SetActiveFlag(bool flag)
{
    QString id;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        _isActive = flag;
        m_activeFailCount = 0;
        id = usrID;
    }
    // Emitted after the mutex is released, because a directly connected slot runs inside the emit
    // and would block if it read a setting.
    if (flag)
        emit sig_usrActiveApp(id);
    else
        emit sig_usrCloseActiveApp(id);
}

int HalvoCore::Authentication(QString const& key)
{
    const QByteArray given = key.toUtf8();
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    // Without this, an empty key from the caller could equal an unset m_activeKey.
    if (m_activeKey.isEmpty())
        return kCoreBadAccessKey;
    return ConstantTimeEquals(given, m_activeKey.toUtf8()) ? kCoreOk : kCoreBadAccessKey;
}

bool HalvoCore::IsActive()
{
    return _isActive;
}

bool HalvoCore::ActiveIsKicked()
{
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    return m_kicked;
}

int HalvoCore::IsActiveNow()
{
    if (_isActive)
        return kCoreOk;
    return ActiveIsKicked() ? kCoreKicked : kCoreNoSession;
}

void HalvoCore::onHeartTimeout()
{
    // During an outage neither the keep-alive limit nor the upload plan is acted on.
    if (IsOutNetwork())
        return;
    qint64 last = 0;
    bool pending = false;
    int planMode = 0;
    QString planTime;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        last = m_lastKeepAlive;
        pending = m_uploadPlanPending;
        planMode = UploadPlanMode;
        planTime = UploadPlanTime;
    }
    // The limit itself is still allowed: with a limit of 60, a gap of 60 seconds keeps the session
    // and 61 closes it. The test comes before the parts lock is taken below, since a close under
    // that lock would wait for itself.
    if (_isActive && m_session.clock() - last > m_session.timing.keepAliveLimitSec) {
        CloseActiveApp(0);
        return;
    }
    if (!pending || !_isActive || planMode != 2 || !IsPlanTime(planTime))
        return;
    const QTime plan = QTime::fromString(planTime, QStringLiteral("hh:mm:ss"));
    if (!(QTime::currentTime() > plan))
        return;
    SessionPartsUse use(m_session.parts);
    if (m_uploadDispatch == nullptr)
        return;
    {
        std::lock_guard<std::mutex> locker(m_settingsMutex);
        // Cleared before the start, so later beats do not start the uploads again.
        m_uploadPlanPending = false;
    }
    m_uploadDispatch->StartAllDispatchTask();
}

void HalvoCore::onOnline()
{
    SessionPartsUse use(m_session.parts);
    std::lock_guard<std::mutex> network(m_mutex_network);
    // A repeated online event finds the flag down and restarts nothing. The flag falls only after
    // the schedulers have been restarted, all under one lock, so onOffline cannot mark a new
    // outage in between.
    if (!m_OutNetwork)
        return;
    if (m_uploadDispatch != nullptr)
        m_uploadDispatch->StartOutNetworkDispatchTask();
    if (m_downloadDispatch != nullptr)
        m_downloadDispatch->StartOutNetworkDispatchTask();
    m_OutNetwork = false;
}

void HalvoCore::onOffline(int err)
{
    TraceDebug(QStringLiteral("onOffline: ") + QString::number(err));
    if (err == 1005 || err == 1006 || err == 1007) {
        bool begun = false;
        {
            std::lock_guard<std::mutex> network(m_mutex_network);
            // Several such events in one outage set the flag once, so sig_networkDisconnect goes
            // out once, after the mutex is free.
            if (!m_OutNetwork) {
                m_OutNetwork = true;
                begun = true;
            }
        }
        if (begun)
            emit sig_networkDisconnect();
    }
    if (err == 1163 && _isActive) {
        int failures = 0;
        {
            std::lock_guard<std::mutex> locker(m_settingsMutex);
            failures = m_activeFailCount;
        }
        // After 30 failed calls in a row the count is 30, and the next such event closes the
        // session without another try. One success sets it back to 0.
        if (failures > 29) {
            CloseActiveApp(0);
            return;
        }
        ServerTarget target;
        const AppSession appSession = MakeAppSession(target);
        // The request runs without the settings mutex, which is why the count is read before it
        // and written after it in two separate steps.
        const int r = Active(target.https, target.domain, target.port, appSession);
        {
            std::lock_guard<std::mutex> locker(m_settingsMutex);
            m_activeFailCount = r != 0 ? m_activeFailCount + 1 : 0;
        }
        if (r == 0)
            qDebug() << "Active";
    }
    if (err == 1225 && _isActive) {
        {
            std::lock_guard<std::mutex> locker(m_settingsMutex);
            // Set before the close, so a poll that finds the session inactive answers kCoreKicked
            // rather than kCoreNoSession.
            m_kicked = true;
        }
        CloseActiveApp(0);
    }
}

// Runs body with the parts lock held shared from the check to the return, so the pointers in parts
// are good only inside body and must not be kept. body must not close the session, which would
// wait for this very lock. An empty body gives kCoreOk once the guard has passed.
int HalvoCore::WithSessionParts(const std::function<int(const TaskParts&)>& body)
{
    SessionPartsUse use(m_session.parts);
    if (const int r = SessionGuard())
        return r;
    TaskParts parts;
    parts.handle = m_handle;
    parts.dao = m_dao;
    parts.upload = m_uploadDispatch;
    parts.download = m_downloadDispatch;
    parts.cache = m_cache;
    parts.smallFiles = m_smallFileContext;
    return body ? body(parts) : kCoreOk;
}

void HalvoCore::InstallSessionHooks()
{
    // A newly announced package is downloaded whole, started at once.
    m_session.autoDownload = [this](const QString& pkgId) {
        RealTimeTask task;
        return CreateDownloadTask(pkgId, 1, task);
    };
    // Interruption reports name the package of the task's last live file.
    SetTaskPackageLookup([this](int direction, const QString& taskId) {
        SessionPartsUse use(m_session.parts);
        HalvoDispatch* d = direction == 0 ? m_uploadDispatch : m_downloadDispatch;
        if (d == nullptr)
            return QString();
        QList<RealTimeFile> files;
        d->GetRealTimeFileList(taskId, files);
        // An empty answer makes SetTransferInterrupt send nothing, just as the missing scheduler
        // above does.
        return files.isEmpty() ? QString() : files.last().pkgID;
    });
}
