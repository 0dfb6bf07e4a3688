// The registry of one user's transfer gates for the length of a session:
// the gates in priority order with their settings, started state and
// waiting files; the user's gate list and one file table per gate; the
// watched paths and the queues of changed files and folders through which
// change detection works.
//
// Lock order, never reversed: the gate-list mutex, then the gate-database
// map lock, then a gate's own lock; the stores' mutexes innermost. The
// watched-path mutex and the queue mutex stand alone (their operations
// take no other registry lock).
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "GateRecords.h"
#include "PathQueue.h"

class HalvoCore;
class TGFileDao;
class TGRecordDao;
struct DispatchGate;
struct TGFileWrite;

class DataManager : public QObject {
    Q_OBJECT

public:
    // The core is kept for the gate machinery; the registry makes no call
    // on it.
    explicit DataManager(HalvoCore* core, QObject* parent = nullptr);
    ~DataManager() override;
    DataManager(const DataManager&) = delete;
    DataManager& operator=(const DataManager&) = delete;

    HalvoCore* Core() const { return m_core; }

    // The gate's tgbase.dat read into base; true when it exists and names
    // exactly this path and owner. Touches no registry state.
    static bool GetTGBaseInfo(const QString& tgPath, const QString& ownerID, TGBase& base);
    // Where the user's gate list lives: <AppData>/<usrID>/data/4/tg_record.db.
    static QString RecordStorePath(const QString& usrID);

    // Opens the user's gate list and loads every gate whose settings file
    // still names it (others are skipped and stay in the list). Appends the
    // gate records and the file rows of the loaded gates; the caller owns
    // and frees them. Runs once, before the registry is shared.
    void LoadUsrTGData(const QString& usrID, QList<TGRecord*>& records, QList<TGFile*>& files);

    bool AppendDispatchGate(const TGBase& base, quint8 uploadedOption, int enable);
    bool UpdateDispatchGate(const TGBase& base);
    void RemoveDispatchGate(const QString& tgPath);
    bool GetDispatchGateInfo(const QString& tgPath, RealTimeGate& out);
    void GetDispatchGateInfo(QList<RealTimeGate>& out);

    bool MoveDispatchGate2Up(const QString& tgPath);
    bool MoveDispatchGate2Down(const QString& tgPath);
    bool MoveDispatchGate2Begin(const QString& tgPath);
    bool MoveDispatchGate2End(const QString& tgPath);
    bool SetDispatchGateIndex(const QString& tgPath, int index);

    bool StartDispatchGate(const QString& tgPath);
    bool StopDispatchGate(const QString& tgPath);

    // Started gates, in priority order.
    QStringList GetTGPaths();
    quint8 FindTGUploadedOption(const QString& tgPath);
    // The innermost gate (longest path) that covers path, stopped gates
    // included: a file of a gate inside another gate is the inner one's.
    QString FindTGPath(const QString& path);
    bool FindTGOption(const QString& tgPath, int* fileSortType, int* depth, bool* isShowHiddenFile);
    bool FindTGOptionFromFile(const QString& path, int* fileSortType, int* depth, bool* isShowHiddenFile);

    // A gate's file table, by exact gate path; false (nothing) when the
    // gate has no store.
    bool SearchLocalTGFile(const QString& tgPath, const QString& fileID, QList<TGFile*>* rows);
    bool InsertLocalTGFile(const QString& tgPath, const QList<TGFile*>* rows);
    bool UpdateLocalTGFile(const QString& tgPath, const QList<TGFile*>* rows);
    bool UpdateLocalTGFile(const QString& tgPath, const TGFile* row);
    void DeleteLocalTGFile(const QString& tgPath, const QString& tgfid);
    bool DeleteLocalTGFiles(const QString& tgPath, const QList<TGFile*>* rows);
    // Updates and deletions of the gate's rows in order, one transaction.
    bool WriteLocalTGFiles(const QString& tgPath, const QList<TGFileWrite>& writes);

    // The user's gate list (after LoadUsrTGData; false before).
    bool InsertTGRecord(const TGRecord* record);
    bool DeleteTGRecord(const QString& tgPath);
    // Whether a record of the list, live or deleted, has this id; true
    // when the list cannot tell (not open, read failed).
    bool TGRecordIdInUse(const QString& tgID);

    // Watched paths: the watcher receives only the differences, through
    // req_AddWatchFiles and req_RemoveWatchFiles (emitted under the
    // watched-path mutex; connect them queued or across threads).
    void AddWatchFiles(const QList<QString>& paths);
    void AddWatchFile(const QString& path);
    // The paths below the gate within depth levels (0: any depth).
    void AddWatchFiles(const QString& tgPath, int depth, const QList<QString>& paths);
    void RemoveWatchFiles(const QList<QString>& paths);
    void RemoveWatchFile(const QString& path);
    // Takes out the gate's paths; paths of a gate nested inside it stay.
    void RemoveTGWatchQueue(const QString& tgPath);
    QStringList WatchedPaths();

    // Changed files and folders; the front stays queued until removed.
    void AddChangedFile(const QString& path);
    void AddChangedDir(const QString& path);
    void AddChangedDirs(const QList<QString>& paths);
    void RemoveChangedFile(const QString& path);
    void RemoveChangedFiles(const QList<QString>& paths);
    void RemoveChangedDir(const QString& path);
    void RemoveChangedDirs(const QList<QString>& paths);
    QString GetFrontChangedFile();
    QString GetFrontChangedDir();
    // Takes the gate's paths out of both queues; paths of a gate nested
    // inside it stay.
    void RemoveTGChangedQueue(const QString& tgPath);
    // Puts a queued folder last, so that a folder that cannot be finished
    // yet does not hold up the others; false when it is not queued.
    bool MoveChangedDirToBack(const QString& path);

    // Turns a gate folder's listing (GetFilesInDir with the gate's options)
    // into new waiting files of the gate and returns copies of them, in
    // listing order. Entries that the gate's file table already holds with
    // the same path, type, size and gate, and entries already waiting, are
    // not taken again (a waiting file takes the new size), nor entries gone
    // from their place by the time the rows were checked (moved into
    // "Sent" or removed after their upload). Sets *again when
    // a size could not be read or something was added; never clears it.
    // The files whose size could not be read are appended to unreadable.
    QList<DispatchLiveFile> FindAndAddNewDispatchFile(const QString& tgPath, const QList<QFileInfo>& entries,
                                                      bool* again, QStringList* unreadable = nullptr);

    // Copies of the gate's waiting files, in the order they were found.
    QList<DispatchLiveFile> GetDispatchLiveFiles(const QString& tgPath);
    // Takes the waiting files that pick selects out of the gate with exactly
    // tgPath and returns them in order. pick runs under the gate-list mutex
    // and the gate's write lock: it must not call into the registry.
    QList<DispatchLiveFile> TakeDispatchLiveFiles(const QString& tgPath,
                                                  const std::function<bool(const DispatchLiveFile&)>& pick);
    // The first waiting file (type 1) with exactly path takes the size and
    // modification time given; false when no such file waits. gotContent
    // (optional) tells whether it was empty until now and is not any more.
    bool RefreshDispatchLiveFile(const QString& tgPath, const QString& path, quint64 size, qint64 lastModifiedTime,
                                 bool* gotContent = nullptr);

    // Runs visit with the gate-list mutex held, over the gates in priority
    // order: the packaging pass, which locks a gate itself and may change
    // its waiting files. visit may use the file-table wrappers but no
    // operation that takes the gate-list mutex.
    void VisitGates(const std::function<void(const QList<DispatchGate*>&)>& visit);

signals:
    void req_AddWatchFiles(QStringList filelist);
    void req_RemoveWatchFiles(QStringList filelist);
    void req_autoSendFirstPackage();
    void req_autoSendNextPackage();

private:
    // Caller holds m_gatesMutex.
    int IndexOfGate(const QString& tgPath) const;
    DispatchGate* CoveringGate(const QString& path) const;
    bool MoveGate(const QString& tgPath, int target);
    // Start (1) or stop (0): only from the other state; the list write is
    // checked and a failure logged. Takes the gate-list mutex.
    bool SetGateEnable(const QString& tgPath, int enable);
    // Whether path belongs to tgPath and to no gate nested inside it.
    // Takes the gate-list mutex (and releases it) before the caller's
    // queue lock, never inside it.
    std::function<bool(const QString&)> OwnedByGate(const QString& tgPath);
    // Puts the store into the map under tgPath; a store already there is
    // deleted. Caller holds no registry lock.
    void InsertFileStore(const QString& tgPath, TGFileDao* store);
    // Runs edit on the waiting files of the gate with exactly tgPath under
    // the gate-list mutex and the gate's write lock; false when no gate.
    bool EditLiveFiles(const QString& tgPath, const std::function<void(QList<DispatchLiveFile*>&)>& edit);

    TGRecordDao* m_recordStore = nullptr;

    std::shared_mutex m_storesLock;
    QMap<QString, TGFileDao*> m_fileStores;  // owned

    std::mutex m_watchMutex;
    PathQueue m_watched;

    std::mutex m_queueMutex;
    PathQueue m_changedFiles;
    PathQueue m_changedDirs;

    std::mutex m_gatesMutex;
    QList<DispatchGate*> m_gates;  // owned; first = highest priority

    HalvoCore* m_core;
};
