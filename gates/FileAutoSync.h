// The sync thread of the transfer gates: every cycle it takes one queued
// changed folder (or, when none is queued, one changed file) and reconciles
// it with its gate's waiting files. Entries that left the folder leave the
// gate, new ones join it, and when new ones joined, the registry's
// req_autoSendFirstPackage wakes automatic packaging. A gate whose folder
// or gate files vanished is taken out of the registry.
//
// The thread runs from construction until destruction (or StopThread). A
// stop, also one that comes before the thread has begun, ends it within the
// current pass; the destructor always stops and joins it.
#pragma once

#include <QHash>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <mutex>

class DataManager;

class FileAutoSync final : public QThread {
    Q_OBJECT

public:
    static constexpr int kDefaultCycleMs = 2000;
    // Passes over a folder in which a file's size could not be read before
    // that file is skipped (until it can be read again).
    static constexpr int kSizeReadAttempts = 3;

    explicit FileAutoSync(DataManager* manager, QObject* parent = nullptr, int cycleMs = kDefaultCycleMs);
    ~FileAutoSync() override;
    FileAutoSync(const FileAutoSync&) = delete;
    FileAutoSync& operator=(const FileAutoSync&) = delete;

    // -1 when the thread already runs; else (re)starts it, 0. A thread that
    // is still ending after a stop is waited for first.
    int StartThread();
    // The thread runs and no stop was asked for.
    bool IsRunning();
    // Asks the loop to end; it does within the current pass.
    void StopThread();
    // Waits for a stopped thread to end; returns at once when no stop was
    // asked for (the loop would never end) or when called on the thread.
    void Wait();

    // One folder pass and one file pass, as the loop runs them; false when
    // the queue was empty. For the thread itself, and for callers that have
    // stopped it (they share its per-file failure counts).
    bool SyncDirChanged();
    bool SyncFileChanged();

signals:
    void tgRemoved(QString tgPath);

protected:
    void run() override;

private:
    bool StopRequested();
    // The gate folder, .tg, tgbase.dat and tgfile.db; when one is gone the
    // gate leaves the registry with its queues and watches (true).
    bool RemoveVanishedGate(const QString& tgPath);
    // The gate of a queued path; empty, with the path or the gate taken
    // out, when no gate covers it or the gate vanished.
    QString GateOfQueued(const QString& path, bool isDir);
    void SyncRemovedDir(const QString& dir, const QString& tgPath);
    // Counts a pass in which these files' sizes could not be read; answers
    // whether any of them is still worth another pass.
    bool CountUnreadable(const QString& tgPath, const QStringList& paths);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Cleared before every start, set by a stop, never written by run():
    // the thread runs when it is running and no stop was asked for.
    bool m_stopRequested = false;  // guarded by m_mutex

    DataManager* m_manager;
    const int m_cycleMs;
    // Sync thread only (or a caller that stopped it): failed size reads per
    // file path.
    QHash<QString, int> m_sizeFailures;
};
