// HalvoCore: the one transfer-core object of the process, the facade over
// the transfer library through which the local API, the transfer gates and
// the desktop shell reach transfers, settings and the server.
//
// Lives on the GUI thread; its operations may be called from any thread
// (callers take no lock of their own). Lock order: the session mutex, then
// the settings mutex, then a scheduler's own mutexes.
#ifndef VELBROOK_CORE_HALVO_CORE_H
#define VELBROOK_CORE_HALVO_CORE_H

#include "core/base/abnormal_files.h"
#include "core/core_events.h"
#include "core/base/interrupt_reports.h"
#include "core/base/rest_records.h"
#include "core/base/settings_options.h"
#include "core/file_choice.h"
#include "core/session_support.h"
#include "dispatch/DispatchRecords.h"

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
struct PortalFile;
struct RealTimeTask;
struct RealTimeFile;
class TaskFactory;
class TaskOperations;
struct TaskParts;

// The notifier registered with the library at activation (context: the
// HalvoCore). -1 for a null record or context, or without both schedulers
// and the cache; else 0.
int EventCallback(void* handle, int type, void* record, void* context);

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
    // Store and apply a plan: mode 0 starts all tasks of the direction, 1
    // stops them, 2 (uploads) starts them once the time of day has passed;
    // other modes are stored only. 0, 1, 5 (file not written), 7, 13, 15.
    int SetUploadPlan(int mode, QString time);
    int SetDownloadPlan(int mode);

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

    // ---- packages ----------------------------------------------------------
    // Builds a package of local files and folders (folders named among the
    // files are zipped; recurse 0 lists no folder content) and sets pkgId.
    // 0; 13, 15 or 1, 7 from the session guard; 11 more than 2000 entries;
    // -1 no memory or the last merge failed; the library's result; 5 when
    // the package exists (pkgId set) but its merged small files could not
    // be stored.
    int CreatePackageV3(const QString& projectId, const QString& title, const QString& notes,
                        const QList<QString>& receiverIds, const QList<QString>& fileNames,
                        const QList<QString>& folderNames, int recurse, QString& pkgId);
    // A transfer gate's waiting items (never merged). A folder record in
    // files that was zipped comes back with absPath set to the zip.
    int CreatePackagePortalV3(const QString& projectId, const QString& title, const QString& notes,
                              const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                              const QList<PortalFile*>& folders, int recurse, QString& pkgId);
    // First-generation builders (no counts reach the library).
    int CreatePackage(const QString& projectId, const QString& title, const QString& notes,
                      const QList<QString>& receiverIds, const QList<QString>& fileNames,
                      const QList<QString>& folderNames, int recurse, QString& pkgId);
    int CreatePackageTreatSmallFileGeneral(const QString& projectId, const QString& title,
                                           const QString& notes, const QList<QString>& receiverIds,
                                           const QList<QString>& fileNames,
                                           const QList<QString>& folderNames, int recurse,
                                           QString& pkgId);
    int CreatePackagePortal(const QString& projectId, const QString& title, const QString& notes,
                            const QList<QString>& receiverIds, const QList<PortalFile*>& files,
                            const QList<PortalFile*>& folders, int recurse, QString& pkgId);

    // ---- task creation ------------------------------------------------------
    // 0 (task set); guard codes; 2 empty id list; 4 files already queued;
    // the server's code (1000 + r; 1001 also when its file pages do not add
    // up, an upload package lists no file or file ids find no record);
    // 105 (upload from package) or 5 storing failed; 6 scheduler refused.
    int CreateUploadTask(const QString& pkgId, int start, RealTimeTask& task);
    int CreateUploadTask(const QList<QString>& fileIds, int start, RealTimeTask& task);
    // A transfer gate's package (server queries repeated up to 31 times).
    int CreateUploadTask(const QString& tgPath, const QString& pkgId, int start, RealTimeTask& task);
    int CreateDownloadTask(const QString& pkgId, int start, RealTimeTask& task);
    int CreateDownloadTask(const QList<QString>& fileIds, int start, RealTimeTask& task);
    // Every file record of an upload package, appended to files.
    int GetUploadPackageFiles(const QString& pkgId, std::vector<FileStat_t>& files);

    // ---- task queries and operations (guard codes besides) ----------------
    int GetUnfinishedUploadTaskList(int pageNum, int pageSize, int& total, QList<RealTimeTask>& list);
    int GetUnfinishedDownloadTaskList(int pageNum, int pageSize, int& total,
                                      QList<RealTimeTask>& list);
    int GetFinishedTaskList(int pageNum, int pageSize, int& total, QList<RealTimeTask>& list);
    // 3 when neither the cache nor the store has the task.
    int GetUploadTask(const QString& taskId, RealTimeTask& task);
    int GetDownloadTask(const QString& taskId, RealTimeTask& task);
    // 3 when the task is not queued and the store has no file of it.
    int GetUploadFileList(const QString& taskId, QList<RealTimeFile>& list);
    int GetDownloadFileList(const QString& taskId, QList<RealTimeFile>& list);
    int SearchUnfinishedUploadTasks(const QString& pkgId, QList<RealTimeTask>& list);
    int SearchUnfinishedDownloadTasks(const QString& pkgId, QList<RealTimeTask>& list);
    int GetTransferringTaskList(QList<RealTimeTask>& list);
    // 5 when the store fails.
    int DeleteUploadFiles(const QString& taskId, const QList<QString>& fileIds);
    int DeleteDownloadFiles(const QString& taskId, const QList<QString>& fileIds);
    int DeleteUploadTasks(const QList<QString>& taskIds);
    int DeleteDownloadTasks(const QList<QString>& taskIds);
    // op 0 up, 1 down, 2 to the front, 3 to the end; 6 when refused.
    int MoveUploadTask(const QString& taskId, int op);
    int MoveDownloadTask(const QString& taskId, int op);
    int SetUploadTaskIndex(const QString& taskId, int index);
    int SetDownloadTaskIndex(const QString& taskId, int index);
    // Upload: 3 unknown task, 6 not queued. Download: 3 not queued.
    int StartUploadTask(const QString& taskId);
    int StartDownloadTask(const QString& taskId);
    int StopUploadTask(const QString& taskId);
    int StopDownloadTask(const QString& taskId);

    // ---- session: activation, keep-alive, close -----------------------
    // Results 0, 1 none active, 7 parts missing (also: no library handle
    // or random source), 9 wrong access key, 13 network out, 14 the
    // library's user id or account name cannot name a folder, 15 kicked,
    // 18 another token's session, 19 closed on the desktop (once); library
    // results pass through.
    int ActiveApp(int const& https, QString const& domain, int const& port, QString const& token,
                  int const& force, int const& browserType, QString& appVersion,
                  QString& activeKey, int& taskNumber);
    int KeepAlive(QList<PackageEvent>& packageEvents, QList<TaskEvent>& taskEvents,
                  QList<RealTimeTask>& tasks);
    int GetAliveInfo(QList<TaskEvent>& taskEvents, QList<RealTimeTask>& tasks);
    // reason 0, or 19 from the desktop. The library's close result, or 1.
    int CloseActiveApp(int reason);
    void SetActiveFlag(bool flag);
    // 0 for the access key of the last activation (also after its close),
    // else 9; compared in constant time.
    int Authentication(QString const& key);
    bool IsActive();
    bool ActiveIsKicked();
    int IsActiveNow();

    // The session guard of task and package operations: 13 network out;
    // 15 kicked or 1 when not active; 7 a session part missing; else 0.
    // Call it, and use the parts, while holding SessionParts() shared
    // (SessionPartsUse) or inside WithSessionParts.
    int SessionGuard();
    SessionPartsLock& SessionParts();
    // Runs body with the live session parts after the session guard (its
    // code is answered without running body); a close waits until body
    // returns, so body must not wait for the GUI thread or the server.
    int WithSessionParts(const std::function<int(const TaskParts&)>& body);

    // ---- library events ----------------------------------------------
    int HandleLibraryEvent(int type, const NotifierEvent& event);
    // Forgets the merged small-file records of a container (task store and
    // the session's small-file context).
    void RemoveLocalSmallFileRecord(const QString& containerPath);
    void ClearEvent();

    // ---- local files ---------------------------------------------------
    // A native choice shown on the GUI thread; 0 (empty when cancelled),
    // 16 while another choice is open, or the session guard's result.
    int ChooseLocalFiles(QList<QString>& files);
    int ChooseLocalFolder(QString& folder);
    int DragLocalFiles(const QList<FileAttr>& items, QList<QString>& files, QList<QString>& folders);
    int OpenDownloadDir();
    int OpenUploadFileLocation(const QString& fileId);
    int OpenDownloadFileLocation(const QString& fileId);
    int OpenLogFileLocation();
    // The account name when it is a single safe folder name, else empty.
    QString GetCurrentUserName();
    int GetFileNumber(const QList<QString>& paths, int& counter);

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
    void onHeartTimeout();
    void onOnline();
    void onOffline(int err);
    void onSelectedFiles();
    void onSelectedFolder();
    void onPackageEvent(const QString& pkgID, const QString& projectID, int event, int error);
    void onTaskEvent(const QString& taskID, int paramint, int event, int error);

private:
    friend struct HalvoCoreTestPeer;

    // Packages and tasks (halvo_core_packages.cpp, halvo_core_tasks.cpp).
    enum class PackageKind { V3, PortalV3, General, GeneralNoMerge, Portal };
    int BuildPackage(PackageKind kind, const QString& projectId, const QString& title,
                     const QString& notes, const QList<QString>& receiverIds,
                     const QList<QString>& fileNames, const QList<QString>& folderNames,
                     const QList<PortalFile*>& portalFiles, const QList<PortalFile*>& portalFolders,
                     int recurse, QString& pkgId);
    int WithTaskOperations(const std::function<int(TaskOperations&)>& body);
    std::function<void(const QString&, int, int, int)> TaskEventSink();
    TaskFactory MakeTaskFactory();
    friend struct HalvoCoreSessionPeer;

    // Session helpers (halvo_core_session.cpp, halvo_core_events.cpp,
    // halvo_core_files.cpp).
    bool SessionPartsPresent() const;
    int InactiveAnswer(bool reportDesktopClose);
    int AliveState(bool networkCounts, bool reportDesktopClose);
    void HandleStopEvent(HalvoDispatch* d, bool download, const QString& fileId, int error);
    void TryAutoDownload(const QString& pkgID, int attemptsLeft);
    int RunChoice(bool folder, QList<QString>* files, QString* path);
    // The constructor's wiring of the session machinery (package lookup of
    // interruption reports, the automatic download of new packages).
    void InstallSessionHooks();
    // Session-parts lock, timings and seams of the session machinery.
    HalvoSessionSupport m_session;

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
                     int optionId, const std::function<void()>& effect = {});
    QString CurrentServerDomain();
    // What a changed setting does to a live session (no session: nothing).
    void ApplyConcurrentNum(int direction, int n);
    void ApplyDownloadDir(const QString& dir);
    // The plan modes applied to the schedulers: 0 start all, 1 stop all.
    static void ApplyPlanMode(HalvoDispatch* dispatch, int mode);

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
