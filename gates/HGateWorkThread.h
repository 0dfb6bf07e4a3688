// The gate thread: the one object that joins the transfer gates to the
// transfer core. It follows the core's session, building a user's gate
// machinery (overlay sender, registry, sender, change detection) when the
// session becomes active and tearing it down when it closes, and it acts
// on the core's upload events of gate files: the file's state, its overlay
// icon, and afterwards keeping, deleting or moving it into "Sent".
//
// Threads: the object lives on its own gate thread, which runs every slot;
// the core's signals come from other threads and are queued. Lock order:
// this object's mutex before any registry lock.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "FileAutoOverlayIcon.h"
#include "FileAutoSend.h"
#include "FileAutoSync.h"
#include "FileAutoWatch.h"

class AutoSendCoreLink;
class DataManager;
class GateFileOps;
class HalvoCore;
struct RealTimeGate;
struct TGBase;
struct TGFile;

// What a session's machinery is built with; the defaults are the
// program's, tests shorten the waits and script the core.
struct GateWorkOptions {
    OverlayTimings overlayTimings;
    OverlayCompanionHooks overlayHooks;
    AutoSendTiming sendTiming;
    // The sender's link to the core; empty: the registry's core.
    std::function<std::shared_ptr<AutoSendCoreLink>(DataManager*)> sendLink;
    int syncCycleMs = FileAutoSync::kDefaultCycleMs;
    int rescanMs = FileAutoWatch::kDefaultRescanMs;
    // Not owned; null: the real file operations.
    GateFileOps* fileOps = nullptr;
};

class HGateWorkThread : public QObject {
    Q_OBJECT

public:
    // No parent: the object moves itself to its gate thread, which an
    // object with a parent cannot do.
    explicit HGateWorkThread(HalvoCore* core, GateWorkOptions options = GateWorkOptions());
    // Tears the machinery down on the gate thread, then ends that thread.
    ~HGateWorkThread() override;
    HGateWorkThread(const HGateWorkThread&) = delete;
    HGateWorkThread& operator=(const HGateWorkThread&) = delete;

    bool IsActive();
    static bool IsOverlayActive();
    // Overlay availability from a product type and version text.
    static bool OverlayActiveFor(const QString& productType, const QString& productVersion);

    // Waits until every session build and teardown announced by the core's
    // signals has finished on the gate thread, at most timeoutMs; true when
    // none is pending. The shell's exit calls it after closing the session.
    bool WaitSessionWork(int timeoutMs);

    // Moves an uploaded entry into the gate's "Sent" folder. True when the
    // entry is no longer in the gate outside "Sent" (moved, or gone
    // already); false when it stays (the copy or the removal failed).
    bool Move2Sent(const QString& tgPath, const QString& path, int type);
    // Removes endFile by making the first read-only element on the way up
    // from it towards topDir (never topDir itself) writable for its owner.
    bool recursiveRemoveReadOnlyDirFile(const QString& topDir, const QString& nowDir, const QString& endFile);
    // Adds the files below dir (links not followed, ".DS_Store" not counted).
    static void getDirFileNumbers(const QString& dir, int& count);
    // Removes the gate's first-level folder holding path once no file is
    // left below it. Never a file, a link, ".tg" or "Sent".
    void removeTgTopDir(const QString& path, const QString& tgPath);
    // Removes a folder with everything in it; links are removed, never
    // followed. False when anything stayed.
    bool removeDirAndSubDirs(const QString& path);
    // Removes a gate file, making it writable or climbing through read-only
    // folders when needed; failures go to the gate log.
    bool RemoveGateFile(const QString& tgPath, const QString& path);

    // Without taking the mutex or touching the active flag.
    void CloseData();

    // The gate operations of the active session's user (HalvoPortal
    // forwards to them). They run on the caller's thread and hold the
    // mutex from the session test to their end, so the machinery cannot
    // go away under them. They answer 1 from the core's session close (or
    // new activation) until the gate thread has caught up with it, never
    // acting on a closed session's machinery. A path must be absolute and
    // clean, without a trailing "/", else 150. Each answers a GateResult
    // code.
    int CreateTransGate(const TGBase& settings, int start, RealTimeGate& gate);
    int GetTransGateList(QList<RealTimeGate>& gates);
    int GetTransGate(const QString& tgPath, RealTimeGate& gate);
    int UpdateTransGate(const QString& tgPath, const TGBase& settings);
    int DeleteTransGate(const QString& tgPath);
    int MoveTransGate(const QString& tgPath, int operation);
    int SetTransGateIndex(const QString& tgPath, int index);
    int StartTransGate(const QString& tgPath);
    int StopTransGate(const QString& tgPath);

private slots:
    void on_usrActiveApp(QString usrID);
    void on_usrCloseActiveApp(QString usrID);
    void on_tgFile_uploadStart(QString tgPath, QString fileID);
    void on_tgFile_uploadStop(QString tgPath, QString fileID);
    void on_tgFile_uploadFinish(QString tgPath, QString fileID);
    void onUpdateParentIcon(QString fileName);

private:
    void ConnectCore();
    // Counts a session build or teardown the core announced and runs it on
    // the gate thread.
    void PostSessionWork(std::function<void()> work);
    void SessionWorkDone();
    void BuildLocked(const QString& usrID);
    void SetIcon(const QString& path, qint32 state);
    // What becomes of an uploaded entry's row once the entry was kept,
    // deleted or moved.
    enum class RowAfterUpload {
        Keep,             // stays (state 2): the entry is not sent again
        Delete,           // the entry left the gate
        DeleteAndRescan,  // the entry changed after packaging: sent again
    };
    // After a finished upload, as the gate's uploadedOption says.
    RowAfterUpload DisposeUploaded(quint8 option, const TGFile& row);
    GateFileOps& Ops() const;
    // The common beginning of the operations; caller holds m_mutex.
    int SessionResultLocked() const;
    int PathResultLocked(const QString& tgPath) const;
    // The gate list for an operation that holds m_mutex already (the
    // public list operation takes it, and it is not recursive).
    void ListGatesLocked(QList<RealTimeGate>& gates) const;
    // A gate id of the owner that no record of the user's list holds yet,
    // deleted ones included; caller holds m_mutex.
    QString NewGateIdLocked(const QString& ownerID) const;
    // Takes back the files a refused creation wrote.
    void UndoCreatedGate(const QString& tgPath, bool madeConfigDir);

    // One upload event of the core, queued or held. Events that come after
    // a session's machinery went (the core ends its transfers after the
    // gates) are held for that user's next session, so a file whose upload
    // finished meanwhile still gets its state and is moved, deleted or
    // kept. Gate thread only.
    enum class UploadEvent { Start, Stop, Finish };
    struct HeldEvent {
        UploadEvent kind;
        QString tgPath;
        QString fileID;
    };
    static constexpr int kMaxHeldEvents = 100000;
    // The upload events are queued as they come and run together by one
    // posted call: the events that wait on the gate thread make one batch,
    // whose row writes are one transaction per gate.
    void QueueUploadEvent(UploadEvent kind, const QString& tgPath, const QString& fileID);
    // Runs the queued events with the session's machinery, or holds them
    // when there is none. Also run before a build or teardown, so the
    // events that came before it belong to the session they came in.
    void RunQueuedUploadEvents();
    struct UploadBatch;
    void RunUploadEvents(const QList<HeldEvent>& events);
    void RunUploadEvent(UploadBatch& batch, const HeldEvent& event);
    void ReplayHeldEvents(const QString& usrID);
    QString m_closedUsrID;
    QList<HeldEvent> m_heldEvents;
    QList<HeldEvent> m_queuedEvents;

    // The success climb: each confirmed success names a folder to look at;
    // the folders named while earlier ones were looked at are looked at
    // once each, by one posted call. A folder of many files otherwise
    // gets listed once per file. Gate thread only.
    void CheckParentFolders();
    // Whether every entry of the folder has its success icon; stops at the
    // first that has not.
    bool FolderIsSuccess(const QString& folder, bool showHidden) const;
    QStringList m_parentFolders;           // in order of their first report
    QHash<QString, QString> m_parentGate;  // folder -> gate

    QThread m_thread;
    bool m_active = false;  // guarded by m_mutex
    std::mutex m_mutex;
    QString m_usrID;  // guarded by m_mutex
    HalvoCore* m_core;
    // Built and torn down on the gate thread under m_mutex; read there, or
    // under m_mutex elsewhere.
    DataManager* m_manager = nullptr;
    FileAutoWatch* m_watch = nullptr;
    FileAutoSync* m_sync = nullptr;
    FileAutoSend* m_send = nullptr;
    FileAutoOverlayIcon* m_overlay = nullptr;
    const GateWorkOptions m_options;

    // Taken alone, or inside m_mutex (never the other way round).
    mutable std::mutex m_pendingMutex;
    std::condition_variable m_pendingDone;
    int m_pending = 0;  // guarded by m_pendingMutex
};
