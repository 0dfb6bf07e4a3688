// One packaging pass of the transfer gates: the first gate in priority
// order that has entries ready gives one batch, which becomes one package,
// one file-table row per entry and one upload task. The pass keeps what
// must outlive it (a package still waiting for its file list or its task,
// entries held for the next session, paths already reported as too long);
// it is run by one thread at a time.
#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "AutoSendCoreLink.h"
#include "GateRecords.h"
#include "LiveFileKey.h"

class DataManager;
struct DispatchGate;

// Results of a pass.
enum AutoSendResult : int {
    kAutoSendSent = 0,      // a package went out (its task exists, or the rows are back)
    kAutoSendNothing = -1,  // nothing to send
    kAutoSendAgain = -2,    // a step failed, or a waiting file is still changing: pass again soon
};

class AutoSendPass {
public:
    static constexpr int kMaxBatchEntries = 2000;
    // The library keeps at most this many bytes of a local path (a folder's
    // with its trailing "/"); a longer one comes back cut and never matches
    // its entry.
    static constexpr int kMaxAbsPathBytes = 511;

    // orphanAttempts: file-list queries (or row inserts) tried for one
    // package before it is given up. taskAttempts: task creations tried for
    // one package; then its entries wait for the next session.
    AutoSendPass(DataManager* manager, std::shared_ptr<AutoSendCoreLink> core, int orphanAttempts = 10,
                 int taskAttempts = 5);
    virtual ~AutoSendPass();
    AutoSendPass(const AutoSendPass&) = delete;
    AutoSendPass& operator=(const AutoSendPass&) = delete;

    virtual int Run();

    // Sum of the sizes of the entries, null pointers skipped.
    static quint64 CountFileEntSize(const QList<DispatchLiveFile*>& list);
    // The first entry's file name, or the name of the folder holding it.
    static QString PackageTitle(const QString& firstPath);
    static PortalFile MakePortalFile(const DispatchLiveFile& entry);

    // The package that still waits for its file list, rows or task; empty
    // when none.
    QString PendingPackage() const;
    // Failed task creations of the pending package (0 when none): the
    // sender waits longer before each further try.
    int TaskFailures() const;

private:
    struct Work;
    // A package that exists on the server but has no task yet; its entries
    // wait in the gate meanwhile.
    struct Orphan {
        QString tgPath;
        QString pkgId;
        QList<DispatchLiveFile> entries;
        int attempts = 0;      // file lists or row inserts that failed
        int taskFailures = 0;  // task creations that failed
    };
    enum class Resume { Resumed, Again, Abandoned };

    // Holds the orphan's gate locked in gateLock when it answers Resumed.
    Resume ResumeOrphan(const QList<DispatchGate*>& gates, Work& w, std::unique_lock<std::shared_mutex>& gateLock,
                        DispatchGate*& gate);
    void Abandon(const QString& why);
    bool BuildBatch(DispatchGate& gate, QList<DispatchLiveFile>& batch);
    int MakePackage(const DispatchGate& gate, Work& w);
    void BuildRows(Work& w, const QString& projectID);
    void TakeFromGate(DispatchGate& gate, Work& w);
    // False when no task came; the entries are then back in the gate.
    bool CreateTask(Work& w);
    void GiveBack(Work& w);
    // After a failed task creation: the same package is tried again, or,
    // after the last try, its entries are held until the next session.
    void RetryTaskLater(const Work& w);

    DataManager* m_manager;
    std::shared_ptr<AutoSendCoreLink> m_core;
    int m_orphanAttempts;
    int m_taskAttempts;
    std::optional<Orphan> m_orphan;
    QSet<QString> m_reportedLongPaths;
    // Entries of packages that never got a task: a new package of them
    // would fail the same way, so they wait in the gate for the next
    // session (a new sender), which finds them again.
    QSet<LiveFileKey> m_heldForNextSession;
};
