/*
 * Starts up and tears down the transfer core and answers small queries about versions, identity
 * and retry counts. Construction copies the stored settings into members, creates the cache, the
 * watch and the heartbeat timer, wires the object to its own signals, then reads the version and
 * identity texts. Destruction stops the heartbeat first, then closes the session, frees the
 * helpers and closes the kept library handle and the trace log. The retry counters are thin calls
 * into one shared list, which the handling of stopped transfers reads to decide on another
 * attempt.
 */
#include "core/halvo_core.h"

#include "core/base/device_identity.h"
#include "core/base/build_identity.h"
#include "core/base/preferences.h"
#include "core/base/trace_log.h"
#include "core/base/version_code.h"
#include "dispatch/HalvoCache.h"
#include "platform/system_watch.h"

#include <mutex>
#include <QSysInfo>
#include <QTimer>

#include <cstring>

namespace {

// A text option of a library handle; empty when the read fails.
QString ReadTextOption(HLVC_HANDLE handle, int id)
{
    char buffer[32] = {0};
    if (HLVC_GetOpt(handle, id, buffer, sizeof buffer) != 0)
        return QString();
    // The last byte is forced to NUL, so at most 31 bytes are taken as text even if the library
    // filled all 32.
    buffer[sizeof buffer - 1] = '\0';
    return QString::fromUtf8(buffer);
}

}  // namespace

HalvoCore::HalvoCore(const QString& appKey, int appType, QObject* parent)
    : QObject(parent), m_appKey(appKey), m_appType(appType)
{
    // The members are set without the settings mutex, because the object is still being built
    // here.
    SettingOptions options;
    LoadConfig(options);
    LogLevel = options.LogLevel;
    DownloadDir = options.DownloadDir;
    subDirAccount = options.subDirAccount;
    subDirSender = options.subDirSender;
    subDirWorkspace = options.subDirWorkspace;
    MaxUploadBitrate = options.MaxUploadBitrate;
    MaxDownloadBitrate = options.MaxDownloadBitrate;
    SmallFileUnit = options.SmallFileUnit;
    MergeFileUnit = options.MergeFileUnit;
    MaxUploadConcurrentNum = options.MaxUploadConcurrentNum;
    MaxDownloadConcurrentNum = options.MaxDownloadConcurrentNum;
    EncryptionType = options.EncryptionType;
    MtuSize = options.MtuSize;
    TreatSmallFileType = options.TreatSmallFileType;
    DigestMethod = options.DigestMethod;
    Q5wrBackendType = options.Q5wrBackendType;
    Language = options.Language;
    UploadPlanMode = options.UploadPlanMode;
    DownloadPlanMode = options.DownloadPlanMode;
    UploadPlanTime = options.UploadPlanTime;
    // Only mode 2 waits for a time of day, so modes 0 and 1 start with nothing pending.
    m_uploadPlanPending = UploadPlanMode == 2;

    m_cache = new HalvoCache();
    m_watch = new SystemWatch();
    m_watch->SetProvider(LoadFrontFolderPreference);
    m_heartTimer = new QTimer();
    connect(m_heartTimer, &QTimer::timeout, this, &HalvoCore::onHeartTimeout);
    // These are default connections: a signal emitted on another thread is queued and its slot
    // runs on the GUI thread, while one emitted on the GUI thread runs its slot at once.
    connect(this, &HalvoCore::sig_online, this, &HalvoCore::onOnline);
    connect(this, &HalvoCore::sig_offline, this, &HalvoCore::onOffline);
    connect(this, &HalvoCore::sig_IOOverload, this, &HalvoCore::onIOOverload);
    connect(this, &HalvoCore::sig_IOOverloadLifted, this, &HalvoCore::onIOOverloadLifted);
    connect(this, &HalvoCore::request_selectFiles, this, &HalvoCore::onSelectedFiles);
    connect(this, &HalvoCore::request_selectFolder, this, &HalvoCore::onSelectedFolder);
    connect(this, &HalvoCore::event_package, this, &HalvoCore::onPackageEvent);
    connect(this, &HalvoCore::event_task, this, &HalvoCore::onTaskEvent);
    m_heartTimer->start(m_session.timing.heartbeatMs);
    InstallSessionHooks();

    LoadAppVersionCode();
    LoadAppIdentityInfo();
    m_browserActive = nullptr;
    m_closedFromDesktop = false;

    TraceDebug(QStringLiteral("AppVersionCode=") + m_versionCode +
               QStringLiteral("\nHalvocoreVersion=") + m_coreVersion +
               QStringLiteral("\nHalvokitVersion=") + m_libraryVersion +
               QStringLiteral("\nQ5wrVersion=") + m_engineVersion);
}

HalvoCore::~HalvoCore()
{
    // The timer goes first, so no heartbeat can run against a core that is being taken apart. It
    // was created without a parent and must be deleted by hand.
    m_heartTimer->stop();
    delete m_heartTimer;
    m_heartTimer = nullptr;
    CloseActiveApp(0);
    delete m_watch;
    m_watch = nullptr;
    delete m_cache;
    m_cache = nullptr;
    // The library handle outlives single sessions, so it is closed only here, after
    // CloseActiveApp. It is null if nothing was ever activated.
    if (m_handle != nullptr) {
        HLVC_Close(m_handle);
        m_handle = nullptr;
    }
    CloseTraceLog();
}

// If the library gives no handle, the library and engine versions stay empty and the version code
// is built from those empty texts all the same.
void HalvoCore::LoadAppVersionCode()
{
    // A throwaway handle, only to ask the library for its versions.
    if (HLVC_HANDLE handle = HLVC_Open(0, "127.0.0.1", 86)) {
        m_engineVersion = ReadTextOption(handle, HLVC_OPT_ENGINE_VERSION);
        m_libraryVersion = ReadTextOption(handle, HLVC_OPT_LIBRARY_VERSION);
        HLVC_Close(handle);
    }
    char core[32] = {0};
    getcoreversion(core, sizeof core);
    m_coreVersion = QString::fromLatin1(core);

    char code[32] = {0};
    const QByteArray library = m_libraryVersion.toUtf8();
    const QByteArray engine = m_engineVersion.toUtf8();
    getversioncode(core, library.constData(), engine.constData(), code, sizeof code);
    m_versionCode = QString::fromUtf8(code);
}

void HalvoCore::LoadAppIdentityInfo()
{
    // Version and device id are fetched into local buffers before the lock; the five members then
    // change together for anyone reading them under the same mutex.
    char version[32] = {0};
    getcoreversion(version, sizeof version);
    char uuid[256] = {0};
    getdeviceuuid(uuid, sizeof uuid);

    std::lock_guard<std::mutex> locker(m_settingsMutex);
    app_version = QString::fromLatin1(version);
    app_id = QString::fromLatin1(BuildAppId());
    device_uuid = QString::fromLatin1(uuid);
    // The two texts are joined without a separator: "darwin" and "23.1.0" give "darwin23.1.0".
    os_detail = QSysInfo::kernelType() + QSysInfo::kernelVersion();
    os_type = getostype();
}

int HalvoCore::GetAppType()
{
    std::lock_guard<std::mutex> locker(m_settingsMutex);
    return m_appType;
}

int HalvoCore::GetAppVersion(QString& coreVersion, QString& libraryVersion, QString& engineVersion)
{
    coreVersion = m_coreVersion;
    libraryVersion = m_libraryVersion;
    engineVersion = m_engineVersion;
    return 0;
}

QString HalvoCore::GetAppVersionCode()
{
    return m_versionCode;
}

void HalvoCore::RegisterBrowserActive(void (*callback)())
{
    m_browserActive = callback;
}

QString HalvoCore::Get_Deviceuuid()
{
    return device_uuid;
}

// HandleStopEvent reads this count to choose between another try and giving up, and raises it
// through NewAbnormalFile after a counted retry.
int HalvoCore::GetFileAbnormalNum(const QString& fileId)
{
    return m_abnormalFiles.Count(fileId);
}

void HalvoCore::NewAbnormalFile(const QString& fileId)
{
    m_abnormalFiles.Increment(fileId);
}

void HalvoCore::RemoveAbnormalFile(const QString& fileId)
{
    m_abnormalFiles.Remove(fileId);
}

void HalvoCore::ClearAbnormalFile()
{
    m_abnormalFiles.Clear();
}

void HalvoCore::onIOOverload()
{
    TraceDebug(QStringLiteral("onIOOverload"));
}

void HalvoCore::onIOOverloadLifted()
{
    TraceDebug(QStringLiteral("onIOOverloadLifted"));
}
