// HalvoCore: the one transfer-core object of the process, the facade over
// the transfer library through which the local API, the transfer gates and
// the desktop shell reach transfers, settings and the server.
//
// Lives on the GUI thread; its operations may be called from any thread
// (callers take no lock of their own). Lock order: the session mutex, then
// the settings mutex, then a scheduler's own mutexes.
#ifndef VELBROOK_CORE_HALVO_CORE_H
#define VELBROOK_CORE_HALVO_CORE_H

#include "core/abnormal_files.h"
#include "core/core_events.h"
#include "core/interrupt_reports.h"
#include "core/rest_records.h"
#include "core/settings_options.h"

#include <QList>
#include <QMap>
#include <mutex>
#include <QObject>
#include <shared_mutex>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class QTimer;
class HalvoDao;
class HalvoDispatch;
class HalvoCache;
class SystemWatch;
struct SmallFileContext;

// Result codes of the core's own (library results pass through unchanged;
// server REST results arrive as 1000 + r).
enum CoreResult : int {
    kCoreOk = 0,
    kCoreNoSession = 1,
    kCoreInvalidValue = 2,
    kCoreNotFound = 3,
    kCoreStoreWriteFailed = 5,  // also: preferences.ini could not be written
    kCorePartsMissing = 7,
    kCoreNetworkOut = 13,
    kCoreKicked = 15,
    kCoreServerResultBase = 1000,
};

class HalvoCore : public QObject {
    Q_OBJECT

public:
    // appKey: the application key (a credential; never printed or logged);
    // appType: 1 for the desktop client.
    HalvoCore(const QString& appKey, int appType, QObject* parent = nullptr);
    ~HalvoCore() override;

    // ---- application and identity -------------------------------------
    int GetAppType();
    // Core, library and engine version; returns 0.
    int GetAppVersion(QString& coreVersion, QString& libraryVersion, QString& engineVersion);
    QString GetAppVersionCode();
    // The desktop shell's callback for an activation from an ordinary
    // browser; set once at start-up, before the local API starts.
    void RegisterBrowserActive(void (*callback)());
    QString Get_Deviceuuid();

    // ---- transfer settings (preferences.ini) ---------------------------
    // Setters answer 0; 13 network out; 2 out of range; the library's
    // result when it refuses the option; 5 when preferences.ini could not
    // be written (the value is in effect for this run all the same).
    int LoadConfig(SettingOptions& options);
    int GetAllSettings(SettingOptions& options);
    QString GetLogFile();
    int GetLogLevel();
    QString GetDownloadDir();
    bool GetSubDirAccount();
    bool GetSubDirSender();
    bool GetSubDirWorkspace();
    quint64 GetMaxUploadBitrate();
    quint64 GetMaxDownloadBitrate();
    quint64 GetSmallFileUnit();
    quint64 GetMergeFileUnit();
    int GetMaxUploadConcurrentNum();
    int GetMaxDownloadConcurrentNum();
    int GetEncryptionType();
    int GetMtuSize();
    int GetTreatSmallFileType();
    int GetDigestMethod();
    int GetQ5wrBackendType();
    int GetLanguage();
    int GetUploadPlanMode();
    int GetDownloadPlanMode();
    QString GetUploadPlanTime();

    int SetLogLevel(int level);
    int SetDownloadDir(QString dir);
    int SetIsSubDirAccount(bool on);
    int SetIsSubDirSender(bool on);
    int SetIsSubDirWorkspace(bool on);
    int SetMaxUploadBitrate(quint64 bitrate);
    int SetMaxDownloadBitrate(quint64 bitrate);
    int SetSmallFileUnit(quint64 unit);
    int SetMergeFileUnit(quint64 unit);
    int SetMaxUploadConcurrentNum(int n);
    int SetMaxDownloadConcurrentNum(int n);
    int SetEncryptionType(int type);
    int SetMtuSize(int mtu);
    int SetTreatSmallFileType(int type);
    int SetDigestMethod(int method);
    int SetQ5wrBackendType(int type);
    int SetLanguage(int language);

    // ---- retry counters --------------------------------------------------
    int GetFileAbnormalNum(const QString& fileId);
    void NewAbnormalFile(const QString& fileId);
    void RemoveAbnormalFile(const QString& fileId);
    void ClearAbnormalFile();

    // ---- server queries (results 0, or 1000 + the REST result) ----------
    int ResetDownloadPKGOnServer(const QString& packageId);
    int GetPackageOnServer(int op, const QString& packageId, PackageStat_t& package);
    int GetPackageFilesOnServer(int op, const QString& packageId, int pageNum, int pageSize,
                                int& total, std::vector<FileStat_t>& files);
    int GetFilesOnServer(int op, const QList<QString>& fileIds, std::vector<FileStat_t>& files);
    int GetFileOnServer(int op, const QString& fileId, FileStat_t& file);
    // Tells the server that a task was interrupted, at most once an hour per
    // task (direction 0 upload, 1 download). GUI thread only.
    void SetTransferInterrupt(int direction, const QString& taskId, int err);
    // Where SetTransferInterrupt learns the package of a task: the package
    // id of the last live file of the task in the direction's scheduler, or
    // empty. Connected by the component that owns the schedulers; without
    // it no task has files, so no report goes out.
    using TaskPackageLookup = std::function<QString(int direction, const QString& taskId)>;
    void SetTaskPackageLookup(TaskPackageLookup lookup);

    // ---- speed history ---------------------------------------------------
    // Appends one sample of a transferring task (live-figure refresh).
    void AddSpeedSample(const QString& taskId, int sample);
    // Writes a finished task's samples to its history file and forgets them.
    void SaveBitRate(const QString& taskId);
    // 0, or 3 when neither memory nor a readable history file has the task.
    int ReadBitRate(const QString& taskId, int start, int& cycle, QList<int>& samples);
    // Forgets a task's samples and removes its history file.
    void DeleteBitRate(const QString& taskId);
    void ClearSpeedSamples();

signals:
    void sig_usrActiveApp(QString usrID);
    void sig_usrCloseActiveApp(QString usrID);
    void sig_languageChanged(int language);
    void sig_tgFile_uploadStart(QString tgPath, QString fileID);
    void sig_tgFile_uploadInterrupt(QString tgPath, QString fileID);
    void sig_tgFile_uploadFinish(QString tgPath, QString fileID);
    void sig_online();
    void sig_offline(int err);
    void sig_IOOverload();
    void sig_IOOverloadLifted();
    void sig_networkDisconnect();
    void sig_networkDisconnectLifted();
    void request_selectFiles();
    void request_selectFolder();
    void event_package(QString pkgID, QString projectID, int event, int error);
    void event_task(QString taskID, int paramint, int event, int error);

private slots:
    void onIOOverload();
    void onIOOverloadLifted();

private:
    friend struct HalvoCoreTestPeer;

    void LoadAppVersionCode();
    void LoadAppIdentityInfo();

    // The identity and login of the last activation as a REST session, and
    // the server address; copied under the settings mutex.
    struct ServerTarget {
        int https = 0;
        std::string domain;
        int port = 0;
    };
    AppSession MakeAppSession(ServerTarget& target);
    // One setter: network-out and range checks, the library option (id 0:
    // none), the member and its key in preferences.ini.
    template <typename T>
    int StoreSetting(T HalvoCore::*member, const T& value, bool inRange, const char* key,
                     int optionId);
    QString CurrentServerDomain();

    // Per-file retry counters.
    AbnormalFileList m_abnormalFiles;

    // Event queues (package events, latest event per task, every task
    // event) under one lock.
    QList<PackageEvent> m_packageEvents;
    QList<TaskEvent> m_latestTaskEvents;
    QList<TaskEvent> m_allTaskEvents;
    std::shared_mutex m_eventLock;

    // Per-session parts, created by the activation and freed by the close;
    // guarded by the session mutex.
    SmallFileContext* m_smallFileContext = nullptr;
    HLVC_HANDLE m_handle = nullptr;  // kept library handle: first activation to destruction
    HalvoDao* m_dao = nullptr;
    HalvoDispatch* m_uploadDispatch = nullptr;
    HalvoDispatch* m_downloadDispatch = nullptr;

    // Lifetime components (the snapshot cache and the Finder front-folder
    // watch are added by their own components).
    HalvoCache* m_cache = nullptr;
    SystemWatch* m_watch = nullptr;
    QTimer* m_heartTimer = nullptr;  // 3000 ms, GUI thread only

    // Version texts, written only by the constructor.
    QString m_coreVersion;
    QString m_libraryVersion;
    QString m_engineVersion;
    QString m_versionCode;

    std::mutex m_sessionMutex;
    std::mutex m_settingsMutex;

    // Session state (settings mutex for writes; the active flag is read
    // without it).
    std::atomic<bool> _isActive{false};
    int m_activeFailCount = 0;
    qint64 m_lastKeepAlive = 0;
    QString m_userTempDir;
    QString m_clientLogPath;
    bool m_kicked = false;
    bool m_closedFromDesktop = false;
    bool m_fileChoiceOpen = false;
    QString m_activeKey;
    QString m_token;  // login token: a credential, never printed or logged
    QString usrID;
    QString m_domain;
    int m_https = 0;
    int m_port = 0;

    // Transfer settings, one member per SettingOptions field.
    int LogLevel = 3;
    QString DownloadDir;
    bool subDirAccount = true;
    bool subDirSender = true;
    bool subDirWorkspace = true;
    quint64 MaxUploadBitrate = 0;
    quint64 MaxDownloadBitrate = 0;
    quint64 SmallFileUnit = 0;
    quint64 MergeFileUnit = 0;
    int MaxUploadConcurrentNum = 1;
    int MaxDownloadConcurrentNum = 1;
    int EncryptionType = 0;
    int MtuSize = 0;
    int TreatSmallFileType = 0;
    int DigestMethod = 0;
    int Q5wrBackendType = 0;
    int Language = 0;
    int UploadPlanMode = 0;
    int DownloadPlanMode = 0;
    QString UploadPlanTime;
    bool m_uploadPlanPending = false;

    // Application and client identity.
    QString m_appKey;  // a credential, never printed or logged
    int m_appType = 0;
    QString app_version;
    QString app_id;
    QString device_uuid;
    QString os_detail;
    int os_type = 2;

    // Speed samples of running tasks, under their own lock.
    QMap<QString, QList<int>> m_speedSamples;
    std::mutex m_speedLock;

    // Last interruption report per task id (GUI thread only).
    InterruptReportLimiter m_mPkgID_Time;
    TaskPackageLookup m_taskPackageLookup;  // GUI thread only

    void (*m_browserActive)() = nullptr;
};

#endif
